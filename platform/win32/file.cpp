// CFile over Win32 file handles.
#include "platform/file.h"

#include <cstring>
#include <string>

#include "platform/held_directory.h"

namespace {

HANDLE Handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

bool Fail(CFileException* error, LPCSTR fileName, DWORD code) {
  if (error != nullptr) {
    error->m_cause = CFileException::OsErrorToCause(static_cast<long>(code));
    error->m_lOsError = static_cast<long>(code);
    error->m_strFileName = fileName;
  }
  SetLastError(code);
  return false;
}

LPCSTR LastComponent(LPCSTR path) {
  LPCSTR last = path;
  for (LPCSTR p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/' || *p == ':') last = p + 1;
  }
  return last;
}

// Empty when the name cannot be converted.
std::wstring Wide(LPCSTR name) {
  const int n = MultiByteToWideChar(CP_ACP, 0, name, -1, nullptr, 0);
  std::wstring wide(n > 0 ? n : 1, L'\0');
  if (n <= 0 || MultiByteToWideChar(CP_ACP, 0, name, -1, wide.data(), n) != n) return {};
  wide.resize(n - 1);
  return wide;
}

// Two spellings of one name, as the file system matches them: letter case
// folds for every script, not only for the ASCII letters of the code page's
// own comparison (UTF-8's folds none beyond them).
bool SameName(LPCSTR a, LPCSTR b) {
  if (std::strcmp(a, b) == 0) return true;
  const std::wstring wideA = Wide(a);
  const std::wstring wideB = Wide(b);
  return !wideA.empty() && !wideB.empty() &&
         CompareStringOrdinal(wideA.data(), static_cast<int>(wideA.size()), wideB.data(),
                              static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

// A link at the name itself resolves to another name. Windows flags it as a
// reparse point; a POSIX link seen through Wine shows only in the final path.
bool OpenedThroughLink(HANDLE h, LPCSTR fileName) {
  char final[MAX_PATH * 4];
  const DWORD n = GetFinalPathNameByHandleA(h, final, sizeof final, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= sizeof final) return false;
  return !SameName(LastComponent(final), LastComponent(fileName));
}

[[noreturn]] void ThrowLast(LPCSTR fileName) {
  CFileException::ThrowOsError(static_cast<long>(GetLastError()), fileName);
}

}  // namespace

int CFileException::OsErrorToCause(long osError) {
  switch (osError) {
    case NO_ERROR: return none;
    case ERROR_FILE_NOT_FOUND: return fileNotFound;
    case ERROR_PATH_NOT_FOUND: case ERROR_INVALID_NAME: case ERROR_BAD_PATHNAME: return badPath;
    case ERROR_TOO_MANY_OPEN_FILES: return tooManyOpenFiles;
    case ERROR_ACCESS_DENIED: case ERROR_ALREADY_EXISTS: case ERROR_FILE_EXISTS:
    case ERROR_CANT_ACCESS_FILE: return accessDenied;
    case ERROR_INVALID_HANDLE: return invalidFile;
    case ERROR_CURRENT_DIRECTORY: return removeCurrentDir;
    case ERROR_SHARING_VIOLATION: return sharingViolation;
    case ERROR_LOCK_VIOLATION: return lockViolation;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: return diskFull;
    case ERROR_HANDLE_EOF: return endOfFile;
    default: return genericException;
  }
}

// Not in every toolchain's headers.
constexpr long kDiskQuotaExceeded = 1295;

OsErrorKind KindOfOsError(long osError) {
  switch (osError) {
    case ERROR_FILE_NOT_FOUND: case ERROR_PATH_NOT_FOUND: return OsErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED: return OsErrorKind::kDenied;
    case ERROR_WRITE_PROTECT: return OsErrorKind::kReadOnlyFileSystem;
    case ERROR_DISK_FULL: case ERROR_HANDLE_DISK_FULL: case kDiskQuotaExceeded:
      return OsErrorKind::kDiskFull;
    case ERROR_FILE_TOO_LARGE: return OsErrorKind::kTooLarge;
    case ERROR_FILENAME_EXCED_RANGE: return OsErrorKind::kNameTooLong;
    case ERROR_TOO_MANY_OPEN_FILES: return OsErrorKind::kNoDescriptors;
    case ERROR_FILE_EXISTS: case ERROR_ALREADY_EXISTS: return OsErrorKind::kExists;
    case ERROR_SHARING_VIOLATION: case ERROR_LOCK_VIOLATION: return OsErrorKind::kLocked;
    case ERROR_CRC: case ERROR_IO_DEVICE: return OsErrorKind::kIO;
    default: return OsErrorKind::kOther;
  }
}

CString OsErrorText(long osError) {
  if (osError == kNoOsError) return "no reason given";
  char words[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           static_cast<DWORD>(osError), MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), words,
                           sizeof words, nullptr);
  if (n == 0) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       static_cast<DWORD>(osError), 0, words, sizeof words, nullptr);
  }
  // One line: the message's own line end and closing stop go.
  while (n > 0 && std::strchr("\r\n .", words[n - 1]) != nullptr) --n;
  for (DWORD i = 0; i < n; ++i) {
    if (words[i] == '\r' || words[i] == '\n') words[i] = ' ';
  }
  words[n] = '\0';
  return CString(n == 0 ? "an error" : words) + " (error " + std::to_string(osError).c_str() + ")";
}

long LastOsError() { return static_cast<long>(GetLastError()); }

void CFileException::ThrowOsError(long osError, LPCSTR fileName) {
  throw new CFileException(OsErrorToCause(osError), osError, fileName);
}

CFile::~CFile() {
  if (m_hFile != hFileNull) CloseHandle(Handle(m_hFile));
}

BOOL CFile::Open(LPCSTR fileName, UINT openFlags, CFileException* error) {
  const UINT access = openFlags & 0x3;
  const UINT share = openFlags & 0x70;
  const bool writing = access != modeRead;
  const bool create = (openFlags & modeCreate) != 0;
  const bool emptying = create && (openFlags & modeNoTruncate) == 0;

  DWORD desired = access == modeRead ? GENERIC_READ
                  : access == modeWrite ? GENERIC_WRITE
                                        : GENERIC_READ | GENERIC_WRITE;
  DWORD shareMode = share == shareExclusive ? 0
                    : share == shareDenyWrite ? FILE_SHARE_READ
                    : share == shareDenyRead ? FILE_SHARE_WRITE
                                             : FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Never truncated by the open itself: the checks below come first, and
  // only then is the file emptied. A new file is made with CREATE_NEW, which
  // never follows a link at the name; an existing one is opened as it is.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (writing ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // An output read is looked at by its name first: a link there is refused.
  // Opening it as a reparse point instead would change how Wine shares it
  // with a pass renaming it meanwhile.
  if (!writing && (openFlags & modeOutput) != 0) {
    const DWORD attributes = GetFileAttributesA(fileName);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return Fail(error, fileName, ERROR_ACCESS_DENIED);
    }
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  bool made = false;
  if (create) {
    h = CreateFileA(fileName, desired, shareMode, nullptr, CREATE_NEW, flags, nullptr);
    made = h != INVALID_HANDLE_VALUE;
    const DWORD code = GetLastError();
    if (h == INVALID_HANDLE_VALUE && code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return Fail(error, fileName, code);
    }
  }
  if (h == INVALID_HANDLE_VALUE) {
    h = CreateFileA(fileName, desired, shareMode, nullptr, OPEN_EXISTING, flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return Fail(error, fileName, GetLastError());

  BY_HANDLE_FILE_INFORMATION info;
  const DWORD refused = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                        (writing ? FILE_ATTRIBUTE_READONLY : 0);
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & refused) != 0 || (writing && OpenedThroughLink(h, fileName))) {
    CloseHandle(h);
    return Fail(error, fileName, ERROR_ACCESS_DENIED);
  }
  if (emptying && (info.nFileSizeHigh != 0 || info.nFileSizeLow != 0) && !SetEndOfFile(h)) {
    const DWORD code = GetLastError();
    CloseHandle(h);
    return Fail(error, fileName, code);
  }

  m_hFile = reinterpret_cast<std::intptr_t>(h);
  m_strFileName = fileName;
  m_nNameAt = 0;
  for (int i = 0; fileName[i] != '\0'; ++i) {
    if (fileName[i] == '\\' || fileName[i] == '/') m_nNameAt = i + 1;
  }
  m_bLengthKnown = !writing;
  m_bWriting = writing;
  m_bCreated = made;
  m_lengthAtOpen = (static_cast<ULONGLONG>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return TRUE;
}

ULONGLONG CFile::GetLength() const {
  if (m_bLengthKnown) return m_lengthAtOpen;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(Handle(m_hFile), &size)) ThrowLast(m_strFileName);
  return static_cast<ULONGLONG>(size.QuadPart);
}

UINT CFile::Read(void* buffer, UINT count) {
  auto* at = static_cast<char*>(buffer);
  UINT done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!ReadFile(Handle(m_hFile), at + done, count - done, &n, nullptr)) ThrowLast(m_strFileName);
    if (n == 0) break;
    done += n;
  }
  return done;
}

void CFile::Write(const void* buffer, UINT count) {
  const auto* at = static_cast<const char*>(buffer);
  UINT done = 0;
  while (done < count) {
    DWORD n = 0;
    if (!WriteFile(Handle(m_hFile), at + done, count - done, &n, nullptr)) ThrowLast(m_strFileName);
    if (n == 0) CFileException::ThrowOsError(ERROR_DISK_FULL, m_strFileName);
    done += n;
  }
}

void CFile::SetLength(ULONGLONG length) {
  HANDLE h = Handle(m_hFile);
  LARGE_INTEGER at{};
  LARGE_INTEGER end{};
  end.QuadPart = static_cast<LONGLONG>(length);
  // SetEndOfFile cuts at the position: go there, cut, and come back.
  if (!SetFilePointerEx(h, at, &at, FILE_CURRENT) || !SetFilePointerEx(h, end, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(h) || !SetFilePointerEx(h, at, nullptr, FILE_BEGIN)) {
    ThrowLast(m_strFileName);
  }
}

BOOL CFile::LimitAccessTo(const CFile&) { return TRUE; }

void CFile::SeekToBegin() {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(Handle(m_hFile), start, nullptr, FILE_BEGIN)) ThrowLast(m_strFileName);
}

void CFile::Close() {
  if (m_hFile == hFileNull) return;
  HANDLE h = Handle(m_hFile);
  m_hFile = hFileNull;
  // NTFS journals the rename but not the data: an output's bytes must be on
  // the disk before the pass may give it its final name. This is the one
  // flush that needs no administrator rights.
  if (m_bWriting && !FlushFileBuffers(h)) {
    const DWORD code = GetLastError();
    CloseHandle(h);
    CFileException::ThrowOsError(static_cast<long>(code), m_strFileName);
  }
  if (!CloseHandle(h)) ThrowLast(m_strFileName);
}

void CFile::Rename(LPCSTR oldName, LPCSTR newName) {
  // Wine moves a POSIX link's target rather than the link: refuse such a name
  // instead of taking another file away from where it was.
  HANDLE h = CreateFileA(oldName, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowLast(oldName);
  const bool link = OpenedThroughLink(h, oldName);
  CloseHandle(h);
  if (link) CFileException::ThrowOsError(ERROR_ACCESS_DENIED, oldName);
  // MoveFile never replaces an existing file.
  if (!MoveFileA(oldName, newName)) ThrowLast(oldName);
}

BOOL CFile::OpenToRename(LPCSTR fileName, CFileException* error) {
  // Read, and shared only with readers: a file another process still
  // writes is refused, as MoveFile refuses it.
  return Open(fileName, modeRead | shareDenyWrite, error);
}

void CFile::RenameTo(LPCSTR newName) {
  // Win32 has no rename of an open file that keeps its share mode, so the
  // file is let go just before it is renamed by name, in its own directory.
  const CString oldName = m_strFileName;
  CloseHandle(Handle(m_hFile));
  m_hFile = hFileNull;
  Rename(oldName, oldName.Left(m_nNameAt) + newName);
}

// The held directory's entries: Win32 reaches them by prefix and name.
BOOL CFile::Open(const CHeldDirectory& directory, LPCSTR name, UINT openFlags, CFileException* error) {
  return Open(directory.Prefix() + name, openFlags, error);
}

BOOL CFile::OpenToRename(const CHeldDirectory& directory, LPCSTR name, CFileException* error) {
  return OpenToRename(directory.Prefix() + name, error);
}

void CFile::Rename(const CHeldDirectory& directory, LPCSTR oldName, LPCSTR newName) {
  Rename(directory.Prefix() + oldName, directory.Prefix() + newName);
}

void CFile::Remove(const CHeldDirectory& directory, LPCSTR name) { Remove(directory.Prefix() + name); }

void CFile::Remove(LPCSTR fileName) {
  // Refused for every user, as DeleteFile does; Wine run by root would not.
  const DWORD attributes = GetFileAttributesA(fileName);
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CFileException::ThrowOsError(ERROR_ACCESS_DENIED, fileName);
  }
  if (!DeleteFileA(fileName)) ThrowLast(fileName);
}

BOOL CFile::RemoveIfNamed(const CHeldDirectory& directory, LPCSTR name) {
  const CString fileName = directory.Prefix() + name;
  BY_HANDLE_FILE_INFORMATION open;
  const BOOL known = GetFileInformationByHandle(Handle(m_hFile), &open);
  const DWORD code = GetLastError();
  // Every file here is opened without delete sharing: let go, then opened
  // again to go, and removed through that handle only where it is the file
  // read (the file index tells a file made anew at the name apart).
  CloseHandle(Handle(m_hFile));
  m_hFile = hFileNull;
  if (!known) CFileException::ThrowOsError(static_cast<long>(code), fileName);
  HANDLE h = CreateFileA(fileName, DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return FALSE;
    ThrowLast(fileName);
  }
  BY_HANDLE_FILE_INFORMATION named;
  constexpr DWORD kNoFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  const bool same = GetFileInformationByHandle(h, &named) &&
                    named.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
                    named.nFileIndexHigh == open.nFileIndexHigh &&
                    named.nFileIndexLow == open.nFileIndexLow && (named.dwFileAttributes & kNoFile) == 0 &&
                    !OpenedThroughLink(h, fileName);
  if (!same) {
    CloseHandle(h);
    return FALSE;
  }
  if ((named.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    CloseHandle(h);
    CFileException::ThrowOsError(ERROR_ACCESS_DENIED, fileName);
  }
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone)) {
    const DWORD refused = GetLastError();
    CloseHandle(h);
    CFileException::ThrowOsError(static_cast<long>(refused), fileName);
  }
  if (!CloseHandle(h)) ThrowLast(fileName);
  return TRUE;
}
