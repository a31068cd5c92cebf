// One listing of a folder, or of a part of it: the folders below it and the
// frames in it, no pattern involved, and which output names it holds.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/directory_identity.h"
#include "platform/held_directory.h"
#include "platform/text.h"

struct Listing {
  struct Below {
    CString name;  // its bare name in the folder
    DirectoryIdentity identity;
  };
  std::vector<Below> folders;    // empty when shallow
  std::vector<CString> frames;   // bare names of the bitmaps that are no output of another
  std::vector<CString> problems;  // what kept the look from a part of it
  bool begun = false;  // the folder was listed whole: else its pass could only fail as the listing did

  // Whether an entry of this name stood in the folder: as listed, or, where
  // only its letter case differs from a listed one, as the file system
  // answers for that name. A part answers for the names between its first
  // and its last; the file system for any other, and for a name whose other
  // letter cases may stand in another part.
  bool Has(const CString& name) const;
  // Whether the part holds every name from low to high, and so every name
  // in the folder that lies between them in byte order.
  bool Covers(const std::string& low, const std::string& high) const;

  const CHeldDirectory* folder = nullptr;  // held while the listing is read
  std::vector<std::string> names;  // the bitmaps and .bmp2 files, sorted
  std::vector<std::string> folded;  // the same in lower case, sorted

  // A part of a folder handed out in byte order: its first and last names,
  // whether it is the last part, and whether a part before it held a name
  // with a capital letter (which sorts before any name in lower case).
  bool whole = true;
  bool last = true;
  bool capitalsBefore = false;
  std::string first;
  std::string final;
};

// The prefix of a folder's entries: the folder's name and a separator.
CString FolderPrefix(const CString& folder);

// Lists the folder, which the caller holds, and keeps held, or could not
// hold. entered: the folder was reached as an entry of its parent, so a
// failed hold means a link or a replaced folder. Where the platform hands
// names out in byte order, a folder of more entries than a part holds is
// listed a part at a time, each taken up before the next is read: so a
// folder of a million frames costs no more than one of a few thousand.
class FolderListing {
 public:
  FolderListing(const CHeldDirectory& folder, bool entered, bool shallow);
  ~FolderListing();
  FolderListing(const FolderListing&) = delete;
  FolderListing& operator=(const FolderListing&) = delete;

  // The next part, or the whole folder where it fits one; each call after
  // the last part gives an empty one. A listing cut short ends there.
  Listing Next();

 private:
  const CHeldDirectory& m_folder;
  const bool m_entered;
  const bool m_shallow;
  const size_t m_part;  // entries a part, 0 for the whole folder
  HANDLE m_find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAA m_entry{};
  bool m_started = false;
  bool m_ended = false;
  bool m_capitals = false;  // a part handed out held a capital letter
};
