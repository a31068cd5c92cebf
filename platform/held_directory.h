// A directory the walk is in, held open while it works there, so that every
// call on its entries reaches that directory, whatever its name comes to
// lead to (a folder swapped for a link mid-run).
#pragma once

#include "platform/directory_identity.h"
#include "win32_surface.h"

class CHeldDirectory {
 public:
  CHeldDirectory() = default;
  CHeldDirectory(const CHeldDirectory&) = delete;
  CHeldDirectory& operator=(const CHeldDirectory&) = delete;
  ~CHeldDirectory() { Release(); }

  // How the directory's name is reached.
  enum Reach {
    asGiven,  // a directory the user named: followed as given, and the
              // tree that the links below it must stay in
    asGivenNames,  // the directory that holds the names the user gave (what
                   // the name or pattern matches): followed, and so are they
    asEntry,  // an entry the walk has looked at: from the directory that
              // holds it, never through a link, in its parent's tree
  };

  // Holds the directory that prefix ("shots\\", ".\\") names. With
  // expected, it must be that directory (the one looked at, or held before).
  // FALSE when not held, with GetLastError's answer; never throws.
  BOOL Hold(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected = nullptr);
  // Lets go; the directory's entries are reached by their names again.
  void Release();
  bool IsHeld() const { return m_held != nullptr; }
  // Valid while held.
  const DirectoryIdentity& Identity() const { return m_identity; }

 private:
  BOOL HoldHere(LPCSTR prefix, Reach reach, const DirectoryIdentity* expected);
  void* m_held = nullptr;
  DirectoryIdentity m_identity{};
};
