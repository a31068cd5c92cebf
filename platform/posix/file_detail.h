// What the file services and the rename that never replaces share.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>

#include "platform/file.h"
#include "flush_soon.h"
#include "path_at.h"
#include "retried.h"

namespace file_detail {

inline int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// Closes without letting close() disturb the errno being reported.
inline void Discard(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

inline bool Fail(CFileException* error, LPCSTR fileName) {
  if (error != nullptr) {
    error->m_cause = CFileException::OsErrorToCause(errno);
    error->m_lOsError = errno;
    error->m_strFileName = fileName;
  }
  return false;
}

inline bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes an flock lock without ever waiting for it; false with errno set.
inline bool LockNoWait(int fd, int how) {
  if (Retried(flock, fd, how | LOCK_NB) == 0) return true;
  // A lock another holds is EWOULDBLOCK, but EACCES over SMB: one answer.
  if (errno == EACCES) errno = EWOULDBLOCK;
  return false;
}

// Whether the held directory lies on NFS: there unlinking a file still open
// costs a hidden name, and every client learns a file's link count afresh
// when it opens or locks it.
inline bool OnNfs(const PathAt& at) {
  constexpr long kNfsMagic = 0x6969;
  return at.held && FileSystemType(*at.held) == kNfsMagic;
}

// Whether the held directory lies on SMB, whose locks are mandatory: a file
// one process holds locked cannot even be read by another.
inline bool OnSmb(const PathAt& at) { return at.held != nullptr && ::OnSmb(FileSystemType(*at.held)); }

}  // namespace file_detail

// Moves from to the free name to, never replacing a file that holds it; on
// NFS *lock, the descriptor holding the rename's lock or -1, is closed
// between a link and its unlink (and set to -1). Throws CFileException*
// named oldName on failure.
void RenameNoReplace(const PathAt& from, const PathAt& to, LPCSTR oldName, int* lock);
