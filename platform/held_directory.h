// A directory the walk is in, held open while it works there, so that every
// call on its entries reaches that directory, whatever its name comes to
// lead to (a folder swapped for a link mid-run). The Win32-shaped calls take
// whole paths; this object carries the directory to the calls on its
// entries instead, each given the entry's bare name.
#pragma once

#include <vector>

#include "platform/directory_identity.h"
#include "platform/text.h"
#include "win32_surface.h"

class CHeldDirectory {
 public:
  CHeldDirectory() = default;
  CHeldDirectory(const CHeldDirectory&) = delete;
  CHeldDirectory& operator=(const CHeldDirectory&) = delete;
  ~CHeldDirectory() { Release(); }

  // How a directory the user named is reached.
  enum Reach {
    asGiven,  // a directory the user named: followed as given, and the
              // tree that the links below it must stay in
    asGivenNames,  // the directory that holds the names the user gave (what
                   // the name or pattern matches): followed, and so are they
  };

  // Holds the directory that prefix ("shots\\", ".\\") names, from the
  // current directory. With expected, it must be that directory (the one
  // looked at, or held before). FALSE when not held, with GetLastError's
  // answer; never throws.
  BOOL Hold(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected = nullptr);
  // Holds the entry name of parent, never through a link, in parent's tree.
  // Its prefix is parent's, the name and separator.
  BOOL HoldEntry(const CHeldDirectory& parent, LPCSTR name, const DirectoryIdentity* expected = nullptr,
                 char separator = '\\');
  // Holds the directory that names lead to from above, one name at a time
  // and never through a link: a directory whose parent was let go is never
  // reached by its whole path, which another process may have turned
  // through a link meanwhile. With no names, above itself once more.
  BOOL HoldBelow(const CHeldDirectory& above, const std::vector<CString>& names,
                 const DirectoryIdentity* expected = nullptr, char separator = '\\');
  // Lets go; the directory's entries can no longer be reached through it.
  void Release();
  bool IsHeld() const { return m_held != nullptr; }
  // Valid while held.
  const DirectoryIdentity& Identity() const { return m_identity; }
  // The directory as the program prints it, ending in a separator.
  const CString& Prefix() const { return m_prefix; }

  // The calls on an entry, by its bare name; as GetFileAttributesA,
  // GetDirectoryIdentity and FindFirstFileA answer for prefix and name.
  DWORD Attributes(LPCSTR name) const;
  // For a caller that never follows a link: one that leads outside the tree
  // answers with its own attributes, as one whose target is missing does,
  // instead of failing.
  DWORD AttributesUnfollowed(LPCSTR name) const;
  bool EntryIdentity(LPCSTR name, DirectoryIdentity* identity) const;
  // A pattern of the last component only ("*.*", "f*.bmp").
  HANDLE FindFirst(LPCSTR pattern, WIN32_FIND_DATAA* data) const;

  // The platform's own record of it; null when not held.
  void* Handle() const { return m_held; }

 private:
  // entry: the directory is an entry looked at, never held through a link.
  BOOL HoldHere(LPCSTR prefix, Reach reach, bool entry, const DirectoryIdentity* expected);
  void* m_held = nullptr;
  DirectoryIdentity m_identity{};
  CString m_prefix;
};

// How many entries of a folder a caller may take up at a time, and work on
// before it takes the next: where FindFirst and FindNextFileA hand names
// out in byte order, the shipped number, or fewer where a test build asks;
// 0 where they come in the file system's own order (Win32), and a folder is
// taken whole. Never fails.
size_t ListingPartEntries(size_t shipped);
