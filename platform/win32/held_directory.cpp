// Held directories on Windows: a handle that lets no other process rename or
// delete the directory while the walk is in it, so its name keeps leading
// there. Calls still go by name, prefix and bare name joined, as the Win32
// calls take whole paths (only the native NT interface opens relative to a
// handle); what is checked is the handle actually opened, never the name.
#include "platform/held_directory.h"

#include <string>

namespace {

struct Holding {
  HANDLE handle;
};

}  // namespace

BOOL CHeldDirectory::Hold(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected) {
  return HoldHere(prefix, reach, false, expected);
}

BOOL CHeldDirectory::HoldEntry(const CHeldDirectory& parent, LPCSTR name, const DirectoryIdentity* expected,
                               char separator) {
  const char end[] = {separator, '\0'};
  const CString prefix = parent.Prefix() + name + end;
  return HoldHere(prefix, asGiven, true, expected);
}

BOOL CHeldDirectory::HoldBelow(const CHeldDirectory& above, const std::vector<CString>& names,
                               const DirectoryIdentity* expected, char separator) {
  const char end[] = {separator, '\0'};
  CString prefix = above.Prefix();
  for (const CString& name : names) {
    prefix += name;
    prefix += end;
  }
  return HoldHere(prefix, asGiven, !names.empty(), expected);
}

BOOL CHeldDirectory::HoldHere(LPCSTR prefix, Reach, bool entry, const DirectoryIdentity* expected) {
  Release();
  const CString shown = prefix;
  const std::string directory = std::string(prefix) + ".";
  // Without FILE_SHARE_DELETE: the directory can be neither renamed nor
  // removed, nor swapped for a junction, while the handle lives.
  // An entry looked at is opened as it stands, a junction or link itself
  // rather than where it leads, so that the check below can refuse it.
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (entry ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = CreateFileA(directory.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
  // A directory that may not be listed is still identified, as the walk's
  // identity query does; its listing then finds nothing, as before.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = CreateFileA(directory.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return FALSE;
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    CloseHandle(h);
    return FALSE;
  }
  const DirectoryIdentity identity{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  // Never entered: a junction or link, and a directory other than the one
  // looked at (one put there since).
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((entry && link) || (expected != nullptr && !(identity == *expected))) {
    CloseHandle(h);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  m_held = new Holding{h};
  m_identity = identity;
  m_prefix = shown;
  return TRUE;
}

void CHeldDirectory::Release() {
  if (m_held == nullptr) return;
  auto* holding = static_cast<Holding*>(m_held);
  m_held = nullptr;
  CloseHandle(holding->handle);
  delete holding;
}

DWORD CHeldDirectory::Attributes(LPCSTR name) const { return GetFileAttributesA(m_prefix + name); }
DWORD CHeldDirectory::AttributesUnfollowed(LPCSTR name) const { return Attributes(name); }

bool CHeldDirectory::EntryIdentity(LPCSTR name, DirectoryIdentity* identity) const {
  return GetDirectoryIdentity(m_prefix + name, identity);
}

HANDLE CHeldDirectory::FindFirst(LPCSTR pattern, WIN32_FIND_DATAA* data) const {
  return FindFirstFileA(m_prefix + pattern, data);
}
