// The rename that never replaces a file, and the removal: Windows' rules
// over renameat2, or link and unlink where a file system lacks it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>

#include "fault_point.h"
#include "file_detail.h"
#include "flush_soon.h"
#include "kept_outputs.h"
#include "path_at.h"
#include "retried.h"
#include "platform/file.h"
#include "platform/held_directory.h"

using namespace file_detail;

namespace {

enum class RenameLock { kHeld, kNone, kRefused };

// The lock a writer holds, taken for the time of a rename, so that a file
// another run is still writing keeps its name, as Windows refuses to rename a
// file held open. kHeld: *fd holds it, and *held is the file as locked.
// kNone, errno set: the name is no regular file that opens without following
// a link or blocking. kRefused, errno set: another process holds the lock, or
// the name no longer names the file locked.
RenameLock LockForRename(const PathAt& at, int* fd, struct stat* held) {
  const char* name = at.name();
  struct stat named;
  if (Retried(fstatat, at.dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return RenameLock::kNone;
  if (!S_ISREG(named.st_mode)) {
    errno = S_ISDIR(named.st_mode) ? EISDIR : ENXIO;
    return RenameLock::kNone;
  }
  // NFS v4 carries flock as a byte-range lock, and an exclusive one needs a
  // descriptor open for writing. Where writing is refused, a shared lock is
  // taken: a writer's exclusive lock refuses it just the same.
  constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int how = LOCK_EX;
  *fd = Retried(openat, at.dir, name, O_RDWR | kFlags);
  if (*fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    how = LOCK_SH;
    *fd = Retried(openat, at.dir, name, O_RDONLY | kFlags);
  }
  if (*fd < 0) return RenameLock::kNone;
  if (!LockNoWait(*fd, how)) {
    Discard(*fd);
    return RenameLock::kRefused;
  }
  // Held now: the name must still name the file locked, or another run has
  // moved it and may be writing a new one there.
  if (Retried(fstat, *fd, held) != 0) {
    close(*fd);
    errno = EWOULDBLOCK;
    return RenameLock::kRefused;
  }
  const bool namedNow = Retried(fstatat, at.dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!namedNow || !SameFile(*held, named)) {
    // A name gone meanwhile was renamed by another run's pass: ENOENT says so.
    const int why = !namedNow && errno == ENOENT ? ENOENT : EWOULDBLOCK;
    close(*fd);
    errno = why;
    return RenameLock::kRefused;
  }
  return RenameLock::kHeld;
}

bool Unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

}  // namespace

// Moves from to the free name to, never replacing a file that holds it.
// On NFS, *lock, the descriptor that holds the rename's lock or -1, is let go
// between a link and the unlink of the old name: unlinking a file still open
// makes the client hide it under a name of its own. A writer refuses a file
// with a second name, so that moment, when the old name and the new one are
// one file, needs no lock there. *lock is -1 once it is let go.
void RenameNoReplace(const PathAt& from, const PathAt& to, LPCSTR oldName, int* lock) {
  const char* fromName = from.name();
  const char* toName = to.name();
  // A taken new name that is the very file: a rename by link that stopped
  // between its link and its unlink. Only the unlink is left to do.
  auto interrupted = [&] {
    const int saved = errno;
    struct stat a, b;
    const bool same = saved == EEXIST &&
                      Retried(fstatat, from.dir, fromName, &a, AT_SYMLINK_NOFOLLOW) == 0 &&
                      Retried(fstatat, to.dir, toName, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(a.st_mode) && SameFile(a, b);
    errno = saved;
    return same;
  };
  bool lacked = FaultInjected(PlatformOp::kNoReplace);
  if (lacked) errno = EINVAL;
#ifdef RENAME_NOREPLACE
  if (!lacked) {
    if (Retried(renameat2, from.dir, fromName, to.dir, toName, RENAME_NOREPLACE) == 0) return;
    if (!Unsupported(errno) && !interrupted()) CFileException::ThrowOsError(errno, oldName);
  }
#endif
  // Where the file system lacks a rename that never replaces, link() refuses a
  // taken name just the same.
  lacked = FaultInjected(PlatformOp::kLink);
  if (lacked) errno = EPERM;
  const bool linked = !lacked && Retried(linkat, from.dir, fromName, to.dir, toName, 0) == 0;
  if (linked || (!lacked && interrupted())) {
    if (*lock >= 0 && OnNfs(from)) {
      close(*lock);
      *lock = -1;
    }
    if (FaultInjected(PlatformOp::kUnlinkOld) || Retried(unlinkat, from.dir, fromName, 0) != 0) {
      int saved = errno;
      // Gone already: another pass met the one file under both names and
      // finished this rename. Undoing the link would take its last name.
      if (saved == ENOENT) return;
      if (linked) Retried(unlinkat, to.dir, toName, 0);  // only a name this call gave
      CFileException::ThrowOsError(saved, oldName);
    }
    return;
  }
  if (errno != EPERM && !Unsupported(errno)) CFileException::ThrowOsError(errno, oldName);

  // Neither (exFAT): claim the name with an exclusive create, which fails on
  // a taken name in any letter case the file system folds, then rename onto
  // the claim. Only the claim is ever replaced.
  const int claim =
      Retried(openat, to.dir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) CFileException::ThrowOsError(errno, oldName);
  struct stat claimed;
  const bool known = Retried(fstat, claim, &claimed) == 0;
  close(claim);
  if (!FaultInjected(PlatformOp::kReplaceClaim) &&
      Retried(renameat, from.dir, fromName, to.dir, toName) == 0) {
    return;
  }
  const int saved = errno;
  // Give the name back, unless something else stands there by now.
  struct stat now;
  if (known && Retried(fstatat, to.dir, toName, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameFile(now, claimed) &&
      now.st_size == 0) {
    Retried(unlinkat, to.dir, toName, 0);
  }
  CFileException::ThrowOsError(saved, oldName);
}

namespace {

void RenameAt(const PathAt& from, const PathAt& to, LPCSTR oldName) {
  if (FaultInjected(PlatformOp::kRename)) CFileException::ThrowOsError(errno, oldName);
  int lock = -1;
  struct stat held;
  switch (LockForRename(from, &lock, &held)) {
    case RenameLock::kRefused: CFileException::ThrowOsError(errno, oldName);
    case RenameLock::kNone: lock = -1; break;  // renamed as it stands
    case RenameLock::kHeld: break;
  }
  try {
    RenameNoReplace(from, to, oldName, &lock);
  } catch (CFileException*) {
    if (lock >= 0) Discard(lock);
    throw;
  }
  if (lock >= 0) close(lock);
}

// The file opened to be renamed, locked as held shows it: its length is
// known, since no writer can change it while the lock is held, and its close
// neither flushes nor keeps it.
void HandOver(CFile& file, int fd, LPCSTR fileName, int nameAt, std::shared_ptr<HeldEntry> directory,
              const struct stat& held, bool heldSinceMade) {
  file.m_hFile = fd;
  file.m_strFileName = fileName;
  file.m_nNameAt = nameAt;
  file.m_pDirectory = std::move(directory);
  file.m_bLengthKnown = true;
  file.m_lengthAtOpen = static_cast<ULONGLONG>(held.st_size);
  file.m_bWriting = false;
  file.m_bFlushAtClose = false;
  file.m_bKeepAtClose = false;
  file.m_bHeldSinceMade = heldSinceMade;
}

BOOL OpenToRenameAt(CFile& file, const PathAt& at, LPCSTR fileName, int nameAt, CFileException* error) {
  if (FaultInjected(PlatformOp::kRename)) return Fail(error, fileName);
  int fd = -1;
  struct stat held;
  // An output this process wrote is held still, by the descriptor that made
  // it: that one is handed over, locked since its creation, unless another
  // has put something else at its name or removed it meanwhile.
  std::shared_ptr<HeldEntry> madeIn;
  switch (at.held != nullptr ? TakeKept(*at.held, at.path, &fd, &madeIn, &held) : KeptLook::kNot) {
    case KeptLook::kLost: return Fail(error, fileName);
    case KeptLook::kHanded:
      HandOver(file, fd, fileName, nameAt, std::move(madeIn), held, true);
      return TRUE;
    case KeptLook::kNot: break;
  }
  if (LockForRename(at, &fd, &held) != RenameLock::kHeld) return Fail(error, fileName);
  // A writer's lock ends at its close while the flush it began goes on, and
  // that writer may be another process that rewrote the file after this
  // pass's flush: what gets a final name is on the disk first.
  const long type = at.held ? FileSystemType(*at.held) : 0;
  if (at.held && FlushesOneByOne(type) && !HookFires(PlatformHook::kUnflushed) && !StoredByThePass(held)) {
    // On SMB a flush through a descriptor open for reading only sends the
    // server nothing: a file that would not open for writing is refused.
    const bool reaches = !OnSmb(type) || (fcntl(fd, F_GETFL) & O_ACCMODE) != O_RDONLY;
    if (!reaches) errno = EACCES;
    if (!reaches || FaultInjected(PlatformOp::kFlushOutputs) || Retried(fdatasync, fd) != 0) {
      Discard(fd);
      return Fail(error, fileName);
    }
  }
  HandOver(file, fd, fileName, nameAt, at.held != nullptr ? at.held->shared_from_this() : nullptr, held, false);
  return TRUE;
}

void RemoveAt(const PathAt& at, LPCSTR fileName) {
  if (FaultInjected(PlatformOp::kRemove)) CFileException::ThrowOsError(errno, fileName);
  struct stat st;
  if (Retried(fstatat, at.dir, at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    CFileException::ThrowOsError(errno, fileName);
  }
  if (S_ISDIR(st.st_mode)) CFileException::ThrowOsError(EISDIR, fileName);
  // Windows refuses to delete a read-only file; so does this layer, for root too.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    CFileException::ThrowOsError(EACCES, fileName);
  }
  // An output kept open since its writer's close goes while still held,
  // but on NFS, where unlinking a file still open costs a hidden name.
  int kept = at.held != nullptr ? DropKept(*at.held, at.path) : -1;
  if (kept >= 0 && OnNfs(at)) {
    close(kept);
    kept = -1;
  }
  const bool gone = Retried(unlinkat, at.dir, at.name(), 0) == 0;
  if (kept >= 0) Discard(kept);
  if (!gone) CFileException::ThrowOsError(errno, fileName);
}

// The directory part of a path, up to and including its last separator.
CString DirectoryPart(LPCSTR path) {
  int end = 0;
  for (int i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '\\' || path[i] == '/') end = i + 1;
  }
  return CString(path).Left(end);
}

}  // namespace

void CFile::Rename(LPCSTR oldName, LPCSTR newName) {
  RenameAt(PathFromHere(oldName), PathFromHere(newName), oldName);
}

void CFile::Rename(const CHeldDirectory& directory, LPCSTR oldName, LPCSTR newName) {
  const CString shown = directory.Prefix() + oldName;
  RenameAt(EntryOf(directory, oldName), EntryOf(directory, newName), shown);
}

BOOL CFile::OpenToRename(LPCSTR fileName, CFileException* error) {
  return OpenToRenameAt(*this, PathFromHere(fileName), fileName, DirectoryPart(fileName).GetLength(), error);
}

BOOL CFile::OpenToRename(const CHeldDirectory& directory, LPCSTR name, CFileException* error) {
  const CString fileName = directory.Prefix() + name;
  return OpenToRenameAt(*this, EntryOf(directory, name), fileName, directory.Prefix().GetLength(), error);
}

void CFile::RenameTo(LPCSTR newName) {
  int fd = Descriptor(m_hFile);
  m_hFile = hFileNull;
  const std::shared_ptr<void> directory = std::move(m_pDirectory);
  // In the directory it was opened in: the held one it was reached
  // through, or its path's own.
  PathAt from;
  PathAt to;
  if (directory != nullptr) {
    from.held = static_cast<HeldEntry*>(directory.get());
    from.dir = from.held->fd;
    from.path = static_cast<LPCSTR>(m_strFileName) + m_nNameAt;
    to.held = from.held;
    to.dir = from.dir;
    to.path = newName;
  } else {
    from = PathFromHere(m_strFileName);
    to = PathFromHere(m_strFileName.Left(m_nNameAt) + newName);
  }
  const bool heldSinceMade = m_bHeldSinceMade;
  m_bHeldSinceMade = false;
  try {
    RenameNoReplace(from, to, m_strFileName, &fd);
  } catch (CFileException* e) {
    if (fd >= 0) Discard(fd);
    // Where a removal waits for the last close (SMB), the name stays until
    // the rename: gone then, it was taken, and the loss is reported.
    if (heldSinceMade && e->m_lOsError == ENOENT) {
      e->Delete();
      CFileException::ThrowOsError(EWOULDBLOCK, m_strFileName);
    }
    throw;
  }
  // Nothing was written through it: its close has nothing to report.
  if (fd >= 0) close(fd);
}

void CFile::Remove(LPCSTR fileName) { RemoveAt(PathFromHere(fileName), fileName); }

void CFile::Remove(const CHeldDirectory& directory, LPCSTR name) {
  const CString shown = directory.Prefix() + name;
  RemoveAt(EntryOf(directory, name), shown);
}

BOOL CFile::RemoveIfNamed(const CHeldDirectory& directory, LPCSTR name) {
  const CString shown = directory.Prefix() + name;
  const PathAt at = EntryOf(directory, name);
  const int fd = Descriptor(m_hFile);
  m_hFile = hFileNull;
  m_pDirectory.reset();
  struct stat open;
  if (Retried(fstat, fd, &open) != 0) {
    const int error = errno;
    close(fd);
    CFileException::ThrowOsError(error, shown);
  }
  // What the name holds is first moved to a name of this process's own,
  // and judged there: a file swapped in at the name meanwhile is never
  // removed in its place, and one found there goes back to its name.
  static std::atomic<unsigned> serial{0};
  char aside[64];
  snprintf(aside, sizeof aside, ".fieldsplit-finish-%ld-%u", static_cast<long>(getpid()), serial.fetch_add(1));
  PathAt moved = at;
  moved.path = aside;
  if (Retried(renameat, at.dir, at.name(), at.dir, aside) != 0) {
    const int error = errno;
    close(fd);
    if (error == ENOENT) return FALSE;
    CFileException::ThrowOsError(error, shown);
  }
  struct stat named;
  const bool same = Retried(fstatat, at.dir, aside, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISREG(named.st_mode) && SameFile(open, named);
  // Let go before the removal: an NFS client keeps a file removed while
  // open under a name of its own (.nfsXXXX) until its last close. While the
  // name aside holds it, its inode is no other file's.
  close(fd);
  int lock = -1;
  try {
    if (same) {
      RemoveAt(moved, shown);
    } else {
      RenameNoReplace(moved, at, shown, &lock);
    }
  } catch (CFileException*) {
    // What could not be removed goes back to its name; what cannot go back
    // either stays under the name this call gave it, and the exception
    // names the frame's.
    if (same) {
      try {
        RenameNoReplace(moved, at, shown, &lock);
      } catch (CFileException* again) {
        again->Delete();
      }
    }
    throw;
  }
  return same;
}
