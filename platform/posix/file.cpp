// CFile over POSIX descriptors, with Windows' sharing and read-only rules.
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fault_point.h"
#include "flush_soon.h"
#include "os_path.h"
#include "path_at.h"

namespace {

int Descriptor(std::intptr_t handle) { return static_cast<int>(handle); }

// Closes without letting close() disturb the errno being reported.
void Discard(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

bool Fail(CFileException* error, LPCSTR fileName) {
  if (error != nullptr) {
    error->m_cause = CFileException::OsErrorToCause(errno);
    error->m_lOsError = errno;
    error->m_strFileName = fileName;
  }
  return false;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes an flock lock without ever waiting for it; false with errno set.
bool LockNoWait(int fd, int how) {
  int locked;
  do {
    locked = flock(fd, how | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  return locked == 0;
}

// Whether the held directory lies on NFS: there unlinking a file still open
// costs a hidden name, and every client learns a file's link count afresh
// when it opens or locks it.
bool OnNfs(const PathAt& at) {
  constexpr long kNfsMagic = 0x6969;
  return at.held && FileSystemType(*at.held) == kNfsMagic;
}

}  // namespace

int CFileException::OsErrorToCause(long osError) {
  switch (osError) {
    case 0: return none;
    case ENOENT: return fileNotFound;
    case ENOTDIR: case ENAMETOOLONG: case ELOOP: return badPath;
    case EMFILE: case ENFILE: return tooManyOpenFiles;
    case EACCES: case EPERM: case EISDIR: case EROFS: case EEXIST: case ENXIO: return accessDenied;
    case EWOULDBLOCK: return sharingViolation;
    case ENOSPC: case EFBIG: case EDQUOT: return diskFull;
    case EIO: return hardIO;
    case EBADF: return invalidFile;
    default: return genericException;
  }
}

void CFileException::ThrowOsError(long osError, LPCSTR fileName) {
  throw new CFileException(OsErrorToCause(osError), osError, fileName);
}

CFile::~CFile() {
  if (m_hFile != hFileNull) close(Descriptor(m_hFile));
}

BOOL CFile::Open(LPCSTR fileName, UINT openFlags, CFileException* error) {
  const UINT access = openFlags & 0x3;
  const UINT share = openFlags & 0x70;
  const bool writing = access != modeRead;
  const bool create = (openFlags & modeCreate) != 0;
  const bool emptying = create && (openFlags & modeNoTruncate) == 0;
  if (FaultInjected(writing ? PlatformOp::kOpenWrite : PlatformOp::kOpenRead)) {
    return Fail(error, fileName);
  }

  // Non-blocking, so that a FIFO or a device is refused instead of waited on;
  // never through a link at an output's own name.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= access == modeRead ? O_RDONLY : access == modeWrite ? O_WRONLY : O_RDWR;
  if (writing) flags |= O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  // Relative to the held directory it lies in, whatever its name leads to now.
  const PathAt at = EntryAt(OsPath(fileName));
  int fd;
  do {
    fd = openat(at.dir, at.name(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(error, fileName);

  struct stat st;
  if (fstat(fd, &st) != 0) {
    Discard(fd);
    return Fail(error, fileName);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    return Fail(error, fileName);
  }
  // Read-only as on Windows, for every user: root's bypass would break it.
  if (writing && (st.st_mode & S_IWUSR) == 0) {
    close(fd);
    errno = EACCES;
    return Fail(error, fileName);
  }

  int lock = share == shareDenyNone || share == 0 ? 0
             : share == shareDenyWrite && !writing ? LOCK_SH
                                                   : LOCK_EX;
  if (lock != 0 && !LockNoWait(fd, lock)) {
    Discard(fd);
    return Fail(error, fileName);
  }
  // A finishing pass may have renamed the file between the open and the lock:
  // then another run owns the name, and this open is refused like a locked one.
  if (writing) {
    struct stat named;
    if (fstatat(at.dir, at.name(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st)) {
      close(fd);
      errno = EWOULDBLOCK;
      return Fail(error, fileName);
    }
    // A file with a second name is never written: between the link and the
    // unlink of a rename by link, its new name is the same file.
    if (named.st_nlink > 1) {
      close(fd);
      errno = EPERM;
      return Fail(error, fileName);
    }
  }
  // Lock first, then empty: a refused lock must never truncate another writer.
  // A file that is empty already is left alone, since truncating a new file
  // makes some file systems flush it at close.
  if (emptying && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    Discard(fd);
    return Fail(error, fileName);
  }

  m_hFile = fd;
  m_strFileName = fileName;
  m_bLengthKnown = !writing;
  // NFS sends a file's data at its close and its unlock in any case; a
  // writeback started before them only makes the client commit it apart.
  m_bWriting = writing && !OnNfs(at);
  m_bFlushAtClose = writing && at.held && FlushesOneByOne(FileSystemType(*at.held));
  m_lengthAtOpen = static_cast<ULONGLONG>(st.st_size);
  return TRUE;
}

ULONGLONG CFile::GetLength() const {
  if (FaultInjected(PlatformOp::kLength)) CFileException::ThrowOsError(errno, m_strFileName);
  if (m_bLengthKnown) return m_lengthAtOpen;
  struct stat st;
  if (fstat(Descriptor(m_hFile), &st) != 0) CFileException::ThrowOsError(errno, m_strFileName);
  return static_cast<ULONGLONG>(st.st_size);
}

UINT CFile::Read(void* buffer, UINT count) {
  if (FaultInjected(PlatformOp::kRead)) CFileException::ThrowOsError(errno, m_strFileName);
  auto* at = static_cast<char*>(buffer);
  UINT done = 0;
  while (done < count) {
    ssize_t n = read(Descriptor(m_hFile), at + done, count - done);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      CFileException::ThrowOsError(errno, m_strFileName);
    }
    done += static_cast<UINT>(n);
  }
  return done;
}

void CFile::Write(const void* buffer, UINT count) {
  if (FaultInjected(PlatformOp::kWrite)) CFileException::ThrowOsError(errno, m_strFileName);
  const auto* at = static_cast<const char*>(buffer);
  UINT done = 0;
  while (done < count) {
    ssize_t n = write(Descriptor(m_hFile), at + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      CFileException::ThrowOsError(errno, m_strFileName);
    }
    done += static_cast<UINT>(n);
  }
}

void CFile::SetLength(ULONGLONG length) {
  int done;
  do {
    done = ftruncate(Descriptor(m_hFile), static_cast<off_t>(length));
  } while (done != 0 && errno == EINTR);
  if (done != 0) CFileException::ThrowOsError(errno, m_strFileName);
}

void CFile::SeekToBegin() {
  if (lseek(Descriptor(m_hFile), 0, SEEK_SET) != 0) CFileException::ThrowOsError(errno, m_strFileName);
}

void CFile::Close() {
  if (m_hFile == hFileNull) return;
  int fd = Descriptor(m_hFile);
  m_hFile = hFileNull;
#ifdef __linux__
  // Writeback starts now, while the walk goes on, rather than all at once in
  // the pass's flush. Only a start: the flush before the renames still
  // decides, so a failure here is the flush's to report.
  if (m_bWriting && !HookFires(PlatformHook::kUnflushed)) {
    // Where the pass flushes each output, that flush begins now, beside the
    // walk; elsewhere only the writeback.
    if (!m_bFlushAtClose || !FlushSoon(fd)) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
#endif
  if (FaultInjected(PlatformOp::kClose)) {
    Discard(fd);
    CFileException::ThrowOsError(errno, m_strFileName);
  }
  // Linux releases the descriptor even when close() reports EINTR: never retry.
  if (close(fd) != 0 && errno != EINTR) CFileException::ThrowOsError(errno, m_strFileName);
}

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
  if (fstatat(at.dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return RenameLock::kNone;
  if (!S_ISREG(named.st_mode)) {
    errno = S_ISDIR(named.st_mode) ? EISDIR : ENXIO;
    return RenameLock::kNone;
  }
  // NFS v4 carries flock as a byte-range lock, and an exclusive one needs a
  // descriptor open for writing. Where writing is refused, a shared lock is
  // taken: a writer's exclusive lock refuses it just the same.
  constexpr int kFlags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  int how = LOCK_EX;
  *fd = openat(at.dir, name, O_RDWR | kFlags);
  if (*fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    how = LOCK_SH;
    *fd = openat(at.dir, name, O_RDONLY | kFlags);
  }
  if (*fd < 0) return RenameLock::kNone;
  if (!LockNoWait(*fd, how)) {
    Discard(*fd);
    return RenameLock::kRefused;
  }
  // Held now: the name must still name the file locked, or another run has
  // moved it and may be writing a new one there.
  if (fstat(*fd, held) != 0 || fstatat(at.dir, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(*held, named)) {
    close(*fd);
    errno = EWOULDBLOCK;
    return RenameLock::kRefused;
  }
  return RenameLock::kHeld;
}

bool Unsupported(int error) { return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP; }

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
    const bool same = saved == EEXIST && fstatat(from.dir, fromName, &a, AT_SYMLINK_NOFOLLOW) == 0 &&
                      fstatat(to.dir, toName, &b, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(a.st_mode) &&
                      SameFile(a, b);
    errno = saved;
    return same;
  };
  bool lacked = FaultInjected(PlatformOp::kNoReplace);
  if (lacked) errno = EINVAL;
#ifdef RENAME_NOREPLACE
  if (!lacked) {
    if (renameat2(from.dir, fromName, to.dir, toName, RENAME_NOREPLACE) == 0) return;
    if (!Unsupported(errno) && !interrupted()) CFileException::ThrowOsError(errno, oldName);
  }
#endif
  // Where the file system lacks a rename that never replaces, link() refuses a
  // taken name just the same.
  lacked = FaultInjected(PlatformOp::kLink);
  if (lacked) errno = EPERM;
  const bool linked = !lacked && linkat(from.dir, fromName, to.dir, toName, 0) == 0;
  if (linked || (!lacked && interrupted())) {
    if (*lock >= 0 && OnNfs(from)) {
      close(*lock);
      *lock = -1;
    }
    if (FaultInjected(PlatformOp::kUnlinkOld) || unlinkat(from.dir, fromName, 0) != 0) {
      int saved = errno;
      // Gone already: another pass met the one file under both names and
      // finished this rename. Undoing the link would take its last name.
      if (saved == ENOENT) return;
      if (linked) unlinkat(to.dir, toName, 0);  // only a name this call gave
      CFileException::ThrowOsError(saved, oldName);
    }
    return;
  }
  if (errno != EPERM && !Unsupported(errno)) CFileException::ThrowOsError(errno, oldName);

  // Neither (exFAT): claim the name with an exclusive create, which fails on
  // a taken name in any letter case the file system folds, then rename onto
  // the claim. Only the claim is ever replaced.
  const int claim =
      openat(to.dir, toName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (claim < 0) CFileException::ThrowOsError(errno, oldName);
  struct stat claimed;
  const bool known = fstat(claim, &claimed) == 0;
  close(claim);
  if (!FaultInjected(PlatformOp::kReplaceClaim) && renameat(from.dir, fromName, to.dir, toName) == 0) {
    return;
  }
  const int saved = errno;
  // Give the name back, unless something else stands there by now.
  struct stat now;
  if (known && fstatat(to.dir, toName, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, claimed) &&
      now.st_size == 0) {
    unlinkat(to.dir, toName, 0);
  }
  CFileException::ThrowOsError(saved, oldName);
}

}  // namespace

void CFile::Rename(LPCSTR oldName, LPCSTR newName) {
  if (FaultInjected(PlatformOp::kRename)) CFileException::ThrowOsError(errno, oldName);
  const PathAt from = EntryAt(OsPath(oldName));
  const PathAt to = EntryAt(OsPath(newName));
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

BOOL CFile::OpenToRename(LPCSTR fileName, CFileException* error) {
  if (FaultInjected(PlatformOp::kRename)) return Fail(error, fileName);
  const PathAt at = EntryAt(OsPath(fileName));
  int fd = -1;
  struct stat held;
  if (LockForRename(at, &fd, &held) != RenameLock::kHeld) return Fail(error, fileName);
  m_hFile = fd;
  m_strFileName = fileName;
  // Its length as locked: no writer can change it while the lock is held.
  m_bLengthKnown = true;
  m_lengthAtOpen = static_cast<ULONGLONG>(held.st_size);
  m_bWriting = false;
  m_bFlushAtClose = false;
  return TRUE;
}

void CFile::RenameTo(LPCSTR newName) {
  int fd = Descriptor(m_hFile);
  m_hFile = hFileNull;
  try {
    RenameNoReplace(EntryAt(OsPath(m_strFileName)), EntryAt(OsPath(newName)), m_strFileName, &fd);
  } catch (CFileException*) {
    if (fd >= 0) Discard(fd);
    throw;
  }
  // Nothing was written through it: its close has nothing to report.
  if (fd >= 0) close(fd);
}

void CFile::Remove(LPCSTR fileName) {
  if (FaultInjected(PlatformOp::kRemove)) CFileException::ThrowOsError(errno, fileName);
  const PathAt at = EntryAt(OsPath(fileName));
  struct stat st;
  if (fstatat(at.dir, at.name(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    CFileException::ThrowOsError(errno, fileName);
  }
  if (S_ISDIR(st.st_mode)) CFileException::ThrowOsError(EISDIR, fileName);
  // Windows refuses to delete a read-only file; so does this layer, for root too.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    CFileException::ThrowOsError(EACCES, fileName);
  }
  if (unlinkat(at.dir, at.name(), 0) != 0) CFileException::ThrowOsError(errno, fileName);
}
