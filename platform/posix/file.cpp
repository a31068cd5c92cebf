// CFile over POSIX descriptors, with Windows' sharing and read-only rules.
#include "platform/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>
#include <string>

#include "beneath.h"
#include "fault_point.h"
#include "flush_soon.h"
#include "file_detail.h"
#include "kept_outputs.h"
#include "platform/held_directory.h"
#include "path_at.h"
#include "retried.h"

using namespace file_detail;

namespace {

// Where the bare name starts in a path: after its last separator.
int NameStart(LPCSTR path) {
  int start = 0;
  for (int i = 0; path[i] != '\0'; ++i) {
    if (path[i] == '\\' || path[i] == '/') start = i + 1;
  }
  return start;
}

// Whether a descriptor that only looks (O_PATH) can be opened again for
// reading: through /proc, where it is mounted.
bool TypedOpens() {
#if defined(__linux__) && defined(O_PATH)
  static const bool typed = access("/proc/self/fd", X_OK) == 0;
  return typed;
#else
  return false;
#endif
}

// Opens again, with flags, the very file that look refers to.
int Reopen(int look, int flags) {
  char path[40];
  snprintf(path, sizeof path, "/proc/self/fd/%d", look);
  return Retried(open, path, flags & ~O_NOFOLLOW);
}

// Opens at's entry, named fileName in what it reports.
BOOL OpenAt(CFile& file, const PathAt& at, LPCSTR fileName, int nameAt, UINT openFlags,
            CFileException* error, bool again = false) {
  const UINT access = openFlags & 0x3;
  const UINT share = openFlags & 0x70;
  const bool writing = access != CFile::modeRead;
  const bool create = (openFlags & CFile::modeCreate) != 0;
  const bool emptying = create && (openFlags & CFile::modeNoTruncate) == 0;
  if (FaultInjected(writing ? PlatformOp::kOpenWrite : PlatformOp::kOpenRead)) {
    return Fail(error, fileName);
  }
  // Outputs kept a while get their final names now, beside the walk.
  SettleKeptOutputs();
  // A name this process keeps an output at and now writes again (two
  // sources that share their outputs' names) is its own to rewrite: the
  // output kept there is let go first, as its close once let go of it.
  if (writing && at.held != nullptr && !again) {
    const int kept = DropKept(*at.held, at.path);
    if (kept >= 0) close(kept);
  }

  // An output made through a held directory is kept open from its
  // creation to its rename, and the pass reads its header through that one
  // descriptor: it is opened for reading too, where it may be. Not on SMB,
  // whose mandatory locks would keep every other reader from it meanwhile
  // (a finish comparing it with a final output), and which loses a mode
  // set through a handle that stays open across its rename.
  const bool exclusive = share != CFile::shareDenyNone && share != 0 &&
                         !(share == CFile::shareDenyWrite && !writing);
  bool keep = writing && create && at.held != nullptr && exclusive && !OnSmb(at);
  // Non-blocking, so that a FIFO or a device put at the name after it was
  // looked at is refused instead of waited on.
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  flags |= access == CFile::modeRead ? O_RDONLY
           : access == CFile::modeWrite && !keep ? O_WRONLY
                                                 : O_RDWR;
  // Kept ones that may not be read are written only, and let go at close.
  const auto writeOnly = [&](int opened) {
    if (opened >= 0 || errno != EACCES || !keep || access != CFile::modeWrite) return false;
    keep = false;
    flags = (flags & ~O_RDWR) | O_WRONLY;
    return true;
  };
  struct stat named;
  bool exists = false;
  int fd = -1;
  // A new file needs no look first (a round trip on a share): an exclusive
  // create opens nothing that stands at the name, no FIFO, device or link.
  // Not on NFS, whose client follows an exclusive create with a SETATTR, a
  // round trip for the look's, which a sync export also commits.
  if (create && writing && !OnNfs(at)) {
    fd = Retried(openat, at.dir, at.name(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (writeOnly(fd)) fd = Retried(openat, at.dir, at.name(), flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (fd < 0 && errno != EEXIST) return Fail(error, fileName);
  }
  if (fd < 0) {
    // Looked at before it is opened: only a regular file is ever opened. A
    // link is followed only for reading, and below the names given only
    // where it stays inside the tree; an output is never reached through one.
    exists = Retried(fstatat, at.dir, at.name(), &named, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && !(create && errno == ENOENT)) return Fail(error, fileName);
    const bool link = exists && S_ISLNK(named.st_mode);
    const bool output = writing || (openFlags & CFile::modeOutput) != 0;
    const bool inside = link && !output && LinksStayInside(at);
    if (link && output) {
      errno = ELOOP;
      return Fail(error, fileName);
    }
    if (link && !inside && Retried(fstatat, at.dir, at.name(), &named, 0) != 0) return Fail(error, fileName);
    // What is only read is looked at through a descriptor of its own, and
    // read through that same descriptor opened again: whatever is put at the
    // name meanwhile, nothing but the regular file looked at is opened, and
    // no FIFO's or device's open ever runs.
    const bool typed = TypedOpens() && !writing && !create;
    int look = -1;
    if (inside || typed) {
      look = inside ? OpenInside(at, kLookOnly)
                    : Retried(openat, at.dir, at.name(), kLookOnly | O_CLOEXEC | (link ? 0 : O_NOFOLLOW));
      struct stat seen;
      const bool looked = look >= 0 && Retried(fstat, look, &seen) == 0;
      if (!looked) {
        if (look >= 0) Discard(look);
        return Fail(error, fileName);
      }
      // Another file put at a name that is no link since its first look is
      // refused like a held one; through a link, the look is this one.
      if (!link && !SameFile(seen, named)) {
        Discard(look);
        errno = EWOULDBLOCK;
        return Fail(error, fileName);
      }
      named = seen;
    }
    if (exists && !S_ISREG(named.st_mode)) {
      if (look >= 0) Discard(look);
      errno = S_ISDIR(named.st_mode) ? EISDIR : ENXIO;
      return Fail(error, fileName);
    }
    if (!link) flags |= O_NOFOLLOW;
    // Made here only where nothing was at the name when it was looked at, and
    // a file looked at is only opened, never made anew: one put there or gone
    // since is looked at again.
    if (create && !exists) flags |= O_CREAT | O_EXCL;
    if (!writing && !create) HookFires(PlatformHook::kLooked);
    if (typed) {
      fd = Reopen(look, flags);
    } else {
      fd = inside ? Retried([&] { return OpenInside(at, flags); })
                  : Retried(openat, at.dir, at.name(), flags, 0666);
      if (writeOnly(fd)) fd = Retried(openat, at.dir, at.name(), flags, 0666);
    }
    if (look >= 0) Discard(look);
    if (fd < 0 && create && !again && (exists ? errno == ENOENT : errno == EEXIST)) {
      return OpenAt(file, at, fileName, nameAt, openFlags, error, true);
    }
    if (fd < 0) return Fail(error, fileName);
  }

  struct stat st;
  if (Retried(fstat, fd, &st) != 0) {
    Discard(fd);
    return Fail(error, fileName);
  }
  // What was opened must be what was looked at: a FIFO, a device or another
  // file put there between the two is closed unread.
  if (!S_ISREG(st.st_mode) || (exists && !SameFile(st, named))) {
    close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : S_ISREG(st.st_mode) ? EWOULDBLOCK : ENXIO;
    return Fail(error, fileName);
  }
  // Read-only as on Windows, for every user: root's bypass would break it.
  if (writing && (st.st_mode & S_IWUSR) == 0) {
    close(fd);
    errno = EACCES;
    return Fail(error, fileName);
  }

  int lock = share == CFile::shareDenyNone || share == 0 ? 0
             : share == CFile::shareDenyWrite && !writing ? LOCK_SH
                                                   : LOCK_EX;
  // A file this open made can be met by another run's pass or look before
  // its lock is taken. That one lets go of an empty output once it has read
  // it, which on a loaded machine takes more than a moment, so the lock is
  // asked again for up to two seconds before the open is refused: a refusal
  // would leave the empty file this open made at the name, never filled.
  bool locked = lock == 0 || LockNoWait(fd, lock);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int tries = 0; !locked && !exists && errno == EWOULDBLOCK && std::chrono::steady_clock::now() < giveUp;
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(tries < 20 ? 1 : 10));
    locked = LockNoWait(fd, lock);
  }
  if (!locked) {
    Discard(fd);
    return Fail(error, fileName);
  }
  // A finishing pass may have renamed the file between the open and the lock:
  // then another run owns the name, and this open is refused like a locked one.
  if (writing) {
    if (Retried(fstatat, at.dir, at.name(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st)) {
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
  if (emptying && st.st_size > 0 && Retried(ftruncate, fd, 0) != 0) {
    Discard(fd);
    return Fail(error, fileName);
  }

  file.m_hFile = fd;
  file.m_strFileName = fileName;
  file.m_nNameAt = nameAt;
  file.m_pDirectory = at.held != nullptr ? at.held->shared_from_this() : nullptr;
  file.m_bLengthKnown = !writing;
  file.m_bCreated = create && !exists;
  // NFS sends a file's data at its close and its unlock in any case; a
  // writeback started before them only makes the client commit it apart.
  file.m_bWriting = writing && !OnNfs(at);
  // Not on SMB: there a file's times change after its writer's flush (the
  // client takes the server's, which that flush moves), so the pass could
  // never tell it for the file flushed and would flush it again: a FLUSH
  // more per output. There the pass alone flushes each output.
  const long type = at.held ? FileSystemType(*at.held) : 0;
  file.m_bFlushAtClose = writing && at.held && FlushesOneByOne(type) && !OnSmb(type);
  file.m_bKeepAtClose = keep;
  file.m_bWritten = false;
  file.m_lengthAtOpen = static_cast<ULONGLONG>(st.st_size);
  file.m_nModeAtOpen = static_cast<std::uint32_t>(st.st_mode & 07777);
  file.m_nGroupAtOpen = static_cast<std::uint32_t>(st.st_gid);
  return true;
}

// The GNU strerror_r returns its words, the POSIX one fills the buffer.
[[maybe_unused]] const char* Words(const char* got, const char*) { return got; }
[[maybe_unused]] const char* Words(int got, const char* buffer) { return got == 0 ? buffer : "unknown error"; }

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

OsErrorKind KindOfOsError(long osError) {
  switch (osError) {
    case ENOENT: case ENOTDIR: return OsErrorKind::kNotFound;
    case EACCES: return OsErrorKind::kDenied;
    case EPERM: return OsErrorKind::kNotPermitted;
    case EROFS: return OsErrorKind::kReadOnlyFileSystem;
    case ENOSPC: case EDQUOT: return OsErrorKind::kDiskFull;
    case EFBIG: return OsErrorKind::kTooLarge;
    case ENAMETOOLONG: return OsErrorKind::kNameTooLong;
    case EMFILE: case ENFILE: return OsErrorKind::kNoDescriptors;
    case EEXIST: case ENOTEMPTY: return OsErrorKind::kExists;
    case EISDIR: return OsErrorKind::kFolder;
    case ENXIO: return OsErrorKind::kNotRegular;
    case ELOOP: return OsErrorKind::kLink;
    case EXDEV: return OsErrorKind::kOutside;
    case EWOULDBLOCK: return OsErrorKind::kLocked;
    case EIO: return OsErrorKind::kIO;
    default: return OsErrorKind::kOther;
  }
}

CString OsErrorText(long osError) {
  if (osError == kNoOsError) return "no reason given";
  char words[256];
  const char* text = Words(strerror_r(static_cast<int>(osError), words, sizeof words), words);
  return CString(text) + " (errno " + std::to_string(osError).c_str() + ")";
}

void CFileException::ThrowOsError(long osError, LPCSTR fileName) {
  throw new CFileException(OsErrorToCause(osError), osError, fileName);
}

CFile::~CFile() {
  if (m_hFile != hFileNull) close(Descriptor(m_hFile));
}

BOOL CFile::Open(LPCSTR fileName, UINT openFlags, CFileException* error) {
  return OpenAt(*this, PathFromHere(fileName), fileName, NameStart(fileName), openFlags, error);
}

BOOL CFile::Open(const CHeldDirectory& directory, LPCSTR name, UINT openFlags, CFileException* error) {
  const CString fileName = directory.Prefix() + name;
  return OpenAt(*this, EntryOf(directory, name), fileName, directory.Prefix().GetLength(), openFlags, error);
}

ULONGLONG CFile::GetLength() const {
  if (FaultInjected(PlatformOp::kLength)) CFileException::ThrowOsError(errno, m_strFileName);
  if (m_bLengthKnown) return m_lengthAtOpen;
  struct stat st;
  if (Retried(fstat, Descriptor(m_hFile), &st) != 0) CFileException::ThrowOsError(errno, m_strFileName);
  return static_cast<ULONGLONG>(st.st_size);
}

UINT CFile::Read(void* buffer, UINT count) {
  if (FaultInjected(PlatformOp::kRead)) CFileException::ThrowOsError(errno, m_strFileName);
  auto* at = static_cast<char*>(buffer);
  UINT done = 0;
  while (done < count) {
    const ssize_t n = Retried(read, Descriptor(m_hFile), at + done, count - done);
    if (n == 0) break;
    // Past the open, a read refused with EACCES is refused by another's
    // lock (SMB's locks are mandatory): a lock violation, as Windows says.
    if (n < 0 && errno == EACCES) {
      throw new CFileException(CFileException::lockViolation, errno, m_strFileName);
    }
    if (n < 0) CFileException::ThrowOsError(errno, m_strFileName);
    done += static_cast<UINT>(n);
  }
  return done;
}

void CFile::Write(const void* buffer, UINT count) {
  if (FaultInjected(PlatformOp::kWrite)) CFileException::ThrowOsError(errno, m_strFileName);
  const auto* at = static_cast<const char*>(buffer);
  UINT done = 0;
  if (count > 0) m_bWritten = true;
  while (done < count) {
    const ssize_t n = Retried(write, Descriptor(m_hFile), at + done, count - done);
    if (n < 0) CFileException::ThrowOsError(errno, m_strFileName);
    done += static_cast<UINT>(n);
  }
}

void CFile::SetLength(ULONGLONG length) {
  if (Retried(ftruncate, Descriptor(m_hFile), static_cast<off_t>(length)) != 0) {
    CFileException::ThrowOsError(errno, m_strFileName);
  }
}

BOOL CFile::LimitAccessTo(const CFile& source) {
  const int fd = Descriptor(m_hFile);
  const mode_t had = m_nModeAtOpen;
  mode_t want = had & ((source.m_nModeAtOpen & 0666) | S_IWUSR);
  // Where every file has one group and one mode (FUSE exFAT, NTFS), both
  // already agree and nothing is asked of the file system.
  if (m_nGroupAtOpen != source.m_nGroupAtOpen) {
    if (Retried(fchown, fd, static_cast<uid_t>(-1), static_cast<gid_t>(source.m_nGroupAtOpen)) == 0) {
      m_nGroupAtOpen = source.m_nGroupAtOpen;
    } else {
      want &= ~S_IRWXG | ((want & S_IRWXO) << 3);
    }
  }
  if (want != had && Retried(fchmod, fd, want) != 0) return FALSE;
  m_nModeAtOpen = want;
  return TRUE;
}

void CFile::SeekToBegin() {
  if (lseek(Descriptor(m_hFile), 0, SEEK_SET) != 0) CFileException::ThrowOsError(errno, m_strFileName);
}

void CFile::Close() {
  if (m_hFile == hFileNull) return;
  int fd = Descriptor(m_hFile);
  m_hFile = hFileNull;
  // A closed file keeps no directory open; a kept one keeps its own.
  const std::shared_ptr<HeldEntry> directory = std::static_pointer_cast<HeldEntry>(std::move(m_pDirectory));
#ifdef __linux__
  if (m_bKeepAtClose && !m_bWritten) m_bKeepAtClose = false;
  if (m_bKeepAtClose && directory != nullptr) {
    m_bKeepAtClose = false;
    // Where the pass flushes each output, its flush begins now, as a
    // writer's that lets go: on a worker, through this same descriptor,
    // which keeps the lock; elsewhere only the writeback.
    bool flush = false;
    if (m_bWriting && !HookFires(PlatformHook::kUnflushed)) {
      flush = m_bFlushAtClose;
      if (!flush) Retried(sync_file_range, fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // Past as many outputs since the last pass as it flushes one by one, it
    // flushes the file system, and the output is let go as before.
    const bool keep = !flush || TakeFlushTurn();
    if (!keep) Retried(sync_file_range, fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (FaultInjected(PlatformOp::kClose)) {
      Discard(fd);
      CFileException::ThrowOsError(errno, m_strFileName);
    }
    // Where a close sends the data and reports its loss (NFS, SMB, FUSE),
    // a duplicate's close does that now; the lock stays with this one.
    if (!FlushesOneByOne(FileSystemType(*directory))) {
      const int duplicate = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (duplicate >= 0 && close(duplicate) != 0 && errno != EINTR) {
        Discard(fd);
        CFileException::ThrowOsError(errno, m_strFileName);
      }
    }
    // Held, from its creation, until its pass gives it its final name.
    if (keep && KeepOutput(fd, directory, std::string(static_cast<LPCSTR>(m_strFileName) + m_nNameAt), flush)) {
      return;
    }
    if (keep && flush) {
      if (FlushSoon(fd)) {
        Retried(flock, fd, LOCK_UN);
      } else {
        Retried(sync_file_range, fd, 0, 0, SYNC_FILE_RANGE_WRITE);
      }
    }
    if (close(fd) != 0 && errno != EINTR) CFileException::ThrowOsError(errno, m_strFileName);
    return;
  }
  // Writeback starts now, while the walk goes on, rather than all at once in
  // the pass's flush. Only a start: the flush before the renames still
  // decides, so a failure here is the flush's to report.
  if (m_bWriting && !HookFires(PlatformHook::kUnflushed)) {
    // Where the pass flushes each output, that flush begins now, beside the
    // walk; elsewhere only the writeback. The flush goes on through a
    // duplicate, which shares this descriptor's lock: the lock ends here, as
    // the writer lets go, and never with the flush.
    if (m_bFlushAtClose && FlushSoon(fd)) {
      Retried(flock, fd, LOCK_UN);
    } else {
      Retried(sync_file_range, fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
  }
#endif
  if (FaultInjected(PlatformOp::kClose)) {
    Discard(fd);
    CFileException::ThrowOsError(errno, m_strFileName);
  }
  // Linux releases the descriptor even when close() reports EINTR: never retry.
  if (close(fd) != 0 && errno != EINTR) CFileException::ThrowOsError(errno, m_strFileName);
}
