#include "finish/listing.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "finish/causes.h"
#include "split/output_names.h"
#include "walk/dot_entries.h"
#include "win32_surface.h"

namespace {

std::string Folded(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return name;
}

bool Sorted(const std::vector<std::string>& names, const std::string& name) {
  return std::binary_search(names.begin(), names.end(), name);
}

constexpr const char* kFinalSuffixes[] = {kEvenFinalSuffix, kOddFinalSuffix};

// A bitmap is an output of another bitmap beside it only under the name the
// program gives that one's output, in the program's own letter case; a name
// that differs from it in case alone is that output only where the file
// system folds case, and then it answers for the program's name.
std::vector<CString> FramesAmong(const Listing& listing, const std::vector<CString>& bitmaps) {
  std::vector<std::string> bases;
  std::vector<std::pair<std::string, std::string>> foldedBases;  // folded, as listed
  bases.reserve(bitmaps.size());
  for (const CString& name : bitmaps) {
    bases.emplace_back(BaseName(name));
    foldedBases.emplace_back(Folded(bases.back()), bases.back());
  }
  std::sort(bases.begin(), bases.end());
  std::sort(foldedBases.begin(), foldedBases.end());
  std::vector<CString> frames;
  for (const CString& name : bitmaps) {
    const std::string whole(name);
    bool output = false;
    for (const char* suffix : kFinalSuffixes) {
      const size_t length = std::strlen(suffix);
      if (output || whole.size() <= length) continue;
      const std::string stem = whole.substr(0, whole.size() - length);
      if (whole.compare(stem.size(), length, suffix) == 0 && Sorted(bases, stem)) {
        output = true;
        continue;
      }
      if (Folded(whole.substr(stem.size())) != suffix) continue;
      const std::string key = Folded(stem);
      for (auto it = std::lower_bound(foldedBases.begin(), foldedBases.end(),
                                      std::make_pair(key, std::string()));
           it != foldedBases.end() && it->first == key && !output; ++it) {
        const std::string programs = it->second + suffix;
        // Listed apart, the program's name is another file: this one is a frame.
        output = !Sorted(listing.names, programs) && listing.Has(CString(programs.c_str()));
      }
    }
    if (!output) frames.push_back(name);
  }
  return frames;
}

// Why the folder could not be listed, from the call that just failed.
CString CannotList() {
  const long error = LastOsError();
  return CString("cannot list it: ") + OsErrorText(error) + "; " + FolderAdvice(error, Budget{0, 0}).c_str();
}

}  // namespace

bool Listing::Has(const CString& name) const {
  const std::string exact(name);
  if (Sorted(names, exact)) return true;
  if (!Sorted(folded, Folded(exact))) return false;
  return folder->AttributesUnfollowed(name) != INVALID_FILE_ATTRIBUTES;
}

// Both builds take '/' as a separator, and it reads as the user typed it on
// POSIX.
CString FolderPrefix(const CString& folder) {
  const char last = folder.IsEmpty() ? '\0' : folder[folder.GetLength() - 1];
  return last == '/' || last == '\\' ? folder : folder + "/";
}

Listing ListFolder(const CHeldDirectory& folder, bool entered, bool shallow) {
  Listing listing;
  listing.folder = &folder;
  const bool held = folder.IsHeld();
  WIN32_FIND_DATAA entry;
  HANDLE find = held ? folder.FindFirst("*.*", &entry) : INVALID_HANDLE_VALUE;
  if (find == INVALID_HANDLE_VALUE) {
    listing.problems.push_back(entered && !held
                                   ? CString("it is a link, or was replaced since it was listed: not entered")
                                   : CannotList());
    return listing;
  }
  listing.begun = true;
  std::vector<CString> bitmaps;
  do {
    if (IsDotOrDotDot(entry.cFileName)) continue;
    const CString path = folder.Prefix() + entry.cFileName;
    const size_t length = std::strlen(entry.cFileName);
    // The pass's own pattern, less its leading '*', in any letter case.
    constexpr std::string_view kPending = std::string_view(kPendingPattern).substr(1);
    if (length > kPending.size() && Folded(entry.cFileName + length - kPending.size()) == kPending) {
      listing.names.emplace_back(entry.cFileName);
    }
    const DWORD attributes = folder.Attributes(entry.cFileName);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;  // gone since the listing
      // A link that leads outside the tree, never looked at whatever it
      // leads to: named where it is refused entry. No identity is known, so
      // nothing that stands there later is taken for it.
      if (!shallow && GetLastError() == ERROR_ACCESS_DENIED) {
        listing.folders.push_back({entry.cFileName, DirectoryIdentity{0, 0, 0}});
        continue;
      }
      const CString why = OsErrorText(LastOsError());
      listing.problems.push_back(CString("cannot get the attributes of ") + Shown(entry.cFileName).c_str() +
                                 ": " + why + "; run again");
      continue;
    }
    // A link to a folder inside the tree: that folder is looked at under its
    // own name.
    if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
        (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
      continue;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      DirectoryIdentity id;
      if (!shallow && folder.EntryIdentity(entry.cFileName, &id)) {
        listing.folders.push_back({entry.cFileName, id});
      }
    } else if (HasBmpSuffix(path)) {
      bitmaps.push_back(entry.cFileName);
      listing.names.emplace_back(entry.cFileName);
    }
  } while (FindNextFileA(find, &entry));
  // A listing cut short is no look at the folder: the frames never handed
  // out would go uncounted, and a name handed out may be an output of one of
  // them. Its folders below are folders all the same.
  const bool cut = GetLastError() != ERROR_NO_MORE_FILES;
  FindClose(find);
  if (cut) {
    listing.problems.push_back(CannotList());
    listing.begun = false;
    listing.names.clear();
    return listing;
  }
  std::sort(listing.names.begin(), listing.names.end());
  listing.folded.reserve(listing.names.size());
  for (const std::string& name : listing.names) listing.folded.push_back(Folded(name));
  std::sort(listing.folded.begin(), listing.folded.end());
  listing.frames = FramesAmong(listing, bitmaps);
  return listing;
}
