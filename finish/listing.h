// One listing of a folder: the folders below it and the frames in it, no
// pattern involved, and which output names it holds.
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
  // answers for that name.
  bool Has(const CString& name) const;

  const CHeldDirectory* folder = nullptr;  // held while the listing is read
  std::vector<std::string> names;  // the bitmaps and .bmp2 files, sorted
  std::vector<std::string> folded;  // the same in lower case, sorted
};

// The prefix of a folder's entries: the folder's name and a separator.
CString FolderPrefix(const CString& folder);

// Lists the folder, which the caller holds or could not hold. entered: the
// folder was reached as an entry of its parent, so a failed hold means a
// link or a replaced folder.
Listing ListFolder(const CHeldDirectory& folder, bool entered, bool shallow);
