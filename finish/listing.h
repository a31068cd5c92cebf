// One listing of a folder: the folders below it and the frames in it, no
// pattern involved.
#pragma once

#include <vector>

#include "platform/directory_identity.h"
#include "platform/text.h"

struct Listing {
  struct Below {
    CString path;  // prefix and bare name
    DirectoryIdentity identity;
  };
  std::vector<Below> folders;    // empty when shallow
  std::vector<CString> frames;   // bare names of the bitmaps that are no output of another
  std::vector<CString> problems;  // what kept the look from a part of it
};

// The prefix of a folder's entries: the folder's name and a separator.
CString FolderPrefix(const CString& folder);

// Lists the folder that the prefix names, which the caller holds (held) or
// could not hold. entered: the folder was reached as an entry of its parent,
// so a failed hold means a link or a replaced folder.
Listing ListFolder(const CString& prefix, bool held, bool entered, bool shallow);
