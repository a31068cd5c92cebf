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
#include "os_path.h"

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
  if (FaultInjected(writing ? PlatformOp::kOpenWrite : PlatformOp::kOpenRead)) {
    return Fail(error, fileName);
  }

  // Non-blocking, so that a FIFO or a device is refused instead of waited on;
  // never through a link at an output's own name.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= access == modeRead ? O_RDONLY : access == modeWrite ? O_WRONLY : O_RDWR;
  if (writing) flags |= O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  std::string os = OsPath(fileName);
  int fd;
  do {
    fd = open(os.c_str(), flags, 0666);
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
  if (lock != 0) {
    int locked;
    do {
      locked = flock(fd, lock | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      Discard(fd);
      return Fail(error, fileName);
    }
  }
  // Lock first, then empty: a refused lock must never truncate another writer.
  // A file that is empty already is left alone, since truncating a new file
  // makes some file systems flush it at close.
  if (create && st.st_size > 0 && ftruncate(fd, 0) != 0) {
    Discard(fd);
    return Fail(error, fileName);
  }

  m_hFile = fd;
  m_strFileName = fileName;
  m_bLengthKnown = !writing;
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

void CFile::Close() {
  if (m_hFile == hFileNull) return;
  int fd = Descriptor(m_hFile);
  m_hFile = hFileNull;
  if (FaultInjected(PlatformOp::kClose)) {
    Discard(fd);
    CFileException::ThrowOsError(errno, m_strFileName);
  }
  // Linux releases the descriptor even when close() reports EINTR: never retry.
  if (close(fd) != 0 && errno != EINTR) CFileException::ThrowOsError(errno, m_strFileName);
}

void CFile::Rename(LPCSTR oldName, LPCSTR newName) {
  if (FaultInjected(PlatformOp::kRename)) CFileException::ThrowOsError(errno, oldName);
  std::string from = OsPath(oldName);
  std::string to = OsPath(newName);
#ifdef RENAME_NOREPLACE
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    CFileException::ThrowOsError(errno, oldName);
  }
#endif
  // Where the file system lacks a rename that never replaces, link() refuses a
  // taken name just the same.
  if (link(from.c_str(), to.c_str()) != 0) CFileException::ThrowOsError(errno, oldName);
  if (unlink(from.c_str()) != 0) {
    int saved = errno;
    unlink(to.c_str());
    CFileException::ThrowOsError(saved, oldName);
  }
}

void CFile::Remove(LPCSTR fileName) {
  if (FaultInjected(PlatformOp::kRemove)) CFileException::ThrowOsError(errno, fileName);
  std::string os = OsPath(fileName);
  struct stat st;
  if (lstat(os.c_str(), &st) != 0) CFileException::ThrowOsError(errno, fileName);
  if (S_ISDIR(st.st_mode)) CFileException::ThrowOsError(EISDIR, fileName);
  // Windows refuses to delete a read-only file; so does this layer, for root too.
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) {
    CFileException::ThrowOsError(EACCES, fileName);
  }
  if (unlink(os.c_str()) != 0) CFileException::ThrowOsError(errno, fileName);
}
