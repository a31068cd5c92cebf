// Attribute queries, and the directory identity that the walk's loop guard uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "beneath.h"
#include "fault_point.h"
#include "last_error.h"
#include "path_at.h"
#include "retried.h"
#include "platform/directory_identity.h"
#include "platform/file.h"
#include "platform/held_directory.h"
#include "win32_surface.h"

namespace {

// The walk asks for a directory's identity right after its attributes; the
// stat that answered the one answers the other, so no path is stat'ed twice.
struct LastStat {
  std::uint64_t held = 0;  // the held directory's serial; 0 for a path from here
  std::string path;
  struct stat st;
  bool valid = false;
  bool Answers(const PathAt& at) const {
    return valid && held == (at.held != nullptr ? at.held->serial : 0) && path == at.path;
  }
};
// Per thread, as Win32's last error is: the finish command queries from several.
thread_local LastStat lastStat;

thread_local DWORD lastError = 0;
// The errno behind it, where one is known.
thread_local long lastOsError = kNoOsError;

DWORD Win32Error(int error) {
  switch (error) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return ERROR_ACCESS_DENIED;
    case EMFILE: case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    default: return ERROR_GEN_FAILURE;
  }
}

DWORD Failed() {
  lastError = Win32Error(errno);
  lastOsError = errno;
  return INVALID_FILE_ATTRIBUTES;
}

}  // namespace

void SetLastErrorFromErrno() {
  lastError = Win32Error(errno);
  lastOsError = errno;
}

DWORD GetLastError() { return lastError; }
void SetLastError(DWORD error) {
  lastError = error;
  lastOsError = error == ERROR_TOO_MANY_OPEN_FILES ? EMFILE
                : error == ERROR_ACCESS_DENIED     ? EACCES
                : error == ERROR_FILE_NOT_FOUND    ? ENOENT
                                                   : kNoOsError;
}

long LastOsError() { return lastOsError; }

namespace {

// lstat first: one call for every entry that is no link, and a link is
// known as one.
DWORD AttributesAt(const PathAt& at, bool outsideFails = true) {
  lastStat.valid = false;
  if (FaultInjected(PlatformOp::kAttributes)) return Failed();
  const char* name = at.name();
  // Tests: the entry is removed between its listing and this query.
  if (HookFires(PlatformHook::kVanish)) unlinkat(at.dir, name, 0);
  struct stat st;
  if (Retried(fstatat, at.dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Failed();
  const bool link = S_ISLNK(st.st_mode);
  struct stat target;
  // A link whose target is missing answers with its own attributes, as on
  // Windows. One that leads outside the tree is never followed, not even to
  // be looked at: it fails, the same whatever is there or is not.
  bool dangling = false;
  if (link && LinksStayInside(at)) {
    const int fd = OpenInside(at, kLookOnly);
    if (fd < 0 && errno == EXDEV && outsideFails) {
      errno = EACCES;
      return Failed();
    }
    dangling = fd < 0 || Retried(fstat, fd, &target) != 0;
    if (fd >= 0) close(fd);
  } else if (link) {
    dangling = Retried(fstatat, at.dir, name, &target, 0) != 0;
  }
  if (link && !dangling) st = target;
  if (!dangling) {
    lastStat.held = at.held != nullptr ? at.held->serial : 0;
    lastStat.path = at.path;
    lastStat.st = st;
    lastStat.valid = true;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  // A FIFO, socket or device: never opened, and no file of the program's.
  if (!dangling && !S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) attributes |= FILE_ATTRIBUTE_DEVICE;
  if ((st.st_mode & S_IWUSR) == 0 && !dangling) attributes |= FILE_ATTRIBUTE_READONLY;
  if (link) attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool IdentityAt(const PathAt& at, DirectoryIdentity* identity) {
  struct stat st;
  if (lastStat.Answers(at)) {
    st = lastStat.st;
  } else if (Retried(fstatat, at.dir, at.name(), &st, 0) != 0) {
    return false;
  }
  identity->volume = static_cast<std::uint64_t>(st.st_dev);
  identity->file = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

}  // namespace

DWORD GetFileAttributesA(LPCSTR path) { return AttributesAt(PathFromHere(path)); }

bool GetDirectoryIdentity(LPCSTR path, DirectoryIdentity* identity) {
  return IdentityAt(PathFromHere(path), identity);
}

DWORD CHeldDirectory::Attributes(LPCSTR name) const { return AttributesAt(EntryOf(*this, name)); }
DWORD CHeldDirectory::AttributesUnfollowed(LPCSTR name) const {
  return AttributesAt(EntryOf(*this, name), false);
}

bool CHeldDirectory::EntryIdentity(LPCSTR name, DirectoryIdentity* identity) const {
  return IdentityAt(EntryOf(*this, name), identity);
}
