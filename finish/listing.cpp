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

std::string Capitals(std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool HasCapital(const char* name) {
  for (; *name != '\0'; ++name) {
    if (*name >= 'A' && *name <= 'Z') return true;
  }
  return false;
}

bool Sorted(const std::vector<std::string>& names, const std::string& name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// Named as the pass's own pattern, less its leading '*', in any letter case.
bool PendingNamed(const char* name) {
  constexpr std::string_view kPending = std::string_view(kPendingPattern).substr(1);
  const size_t length = std::strlen(name);
  return length > kPending.size() && Folded(name + length - kPending.size()) == kPending;
}

constexpr const char* kFinalSuffixes[] = {kEvenFinalSuffix, kOddFinalSuffix};

// Whether a file named as a bitmap of this base name stands in the folder,
// its ".bmp" in any letter case: asked of the file system, for a base whose
// names lie in another part of the listing.
bool AnyBitmapAt(const Listing& listing, const std::string& base) {
  for (int cases = 0; cases < 8; ++cases) {
    std::string name = base + kBitmapSuffix;
    for (int i = 0; i < 3; ++i) {
      if ((cases >> i & 1) != 0) name[base.size() + 1 + i] = static_cast<char>(name[base.size() + 1 + i] - 'a' + 'A');
    }
    const DWORD attributes = listing.folder->AttributesUnfollowed(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return true;
  }
  return false;
}

// Whether the two names reach one file: where the file system folds letter
// case, a name it answers for in another case is the listed file itself.
bool SameFile(const Listing& listing, const std::string& one, const std::string& other) {
  DirectoryIdentity a{};
  DirectoryIdentity b{};
  return listing.folder->EntryIdentity(one.c_str(), &a) && listing.folder->EntryIdentity(other.c_str(), &b) &&
         a.volume == b.volume && a.file == b.file;
}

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
        // Listed apart, the program's name is another file: this one is a
        // frame. A part may not list it: the file system tells.
        output = listing.whole ? !Sorted(listing.names, programs) && listing.Has(CString(programs.c_str()))
                               : SameFile(listing, whole, programs);
      }
      // A frame it may be the output of lies in another part: the file
      // system answers for the frame, and where the letter case differs,
      // whether the program's name is this very file.
      const std::string frame = Folded(stem) + kBitmapSuffix;
      if (output || listing.Covers(frame, frame)) continue;
      output = AnyBitmapAt(listing, stem) &&
               (whole.compare(stem.size(), length, suffix) == 0 || SameFile(listing, whole, stem + suffix));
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

// Some 200 bytes an entry while its part is worked on, with its frame's
// record: a part of 4,096 costs under a megabyte. Each part more is one
// pass more over the frames' outputs, and one flush.
constexpr size_t kPartEntries = 4096;

// Takes one entry of the listing into it: a folder below, a bitmap, a
// pending name, or a problem.
void Take(const CHeldDirectory& folder, bool shallow, const WIN32_FIND_DATAA& entry, Listing* listing,
          std::vector<CString>* bitmaps) {
  if (IsDotOrDotDot(entry.cFileName)) return;
  const CString path = folder.Prefix() + entry.cFileName;
  if (PendingNamed(entry.cFileName)) listing->names.emplace_back(entry.cFileName);
  const DWORD attributes = folder.Attributes(entry.cFileName);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return;  // gone since the listing
    // A link that leads outside the tree, never looked at whatever it
    // leads to: named where it is refused entry. No identity is known, so
    // nothing that stands there later is taken for it.
    if (!shallow && GetLastError() == ERROR_ACCESS_DENIED) {
      listing->folders.push_back({entry.cFileName, DirectoryIdentity{0, 0, 0}});
      return;
    }
    const CString why = OsErrorText(LastOsError());
    listing->problems.push_back(CString("cannot get the attributes of ") + Shown(entry.cFileName).c_str() +
                                ": " + why + "; run again");
    return;
  }
  // A link to a folder inside the tree: that folder is looked at under its
  // own name.
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
      (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    DirectoryIdentity id;
    if (!shallow && folder.EntryIdentity(entry.cFileName, &id)) {
      listing->folders.push_back({entry.cFileName, id});
    }
  } else if (HasBmpSuffix(path)) {
    bitmaps->push_back(entry.cFileName);
    listing->names.emplace_back(entry.cFileName);
  }
}

}  // namespace

bool Listing::Has(const CString& name) const {
  const std::string exact(name);
  if (Sorted(names, exact)) return true;
  const std::string lower = Folded(exact);
  if (!Covers(lower, lower)) {
    // As a listing would show it: a folder is listed only under a pending
    // output's name.
    const DWORD attributes = folder->AttributesUnfollowed(name);
    return attributes != INVALID_FILE_ATTRIBUTES &&
           ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || PendingNamed(name));
  }
  if (!Sorted(folded, lower)) return false;
  return folder->AttributesUnfollowed(name) != INVALID_FILE_ATTRIBUTES;
}

// Every name that folds to one from lower to upper lies at or above lower
// in capitals, and at or below upper: within the part where its first name
// is no higher, or where no part before held a capital letter and lower is
// no lower than it; and its last name is no lower than upper.
bool Listing::Covers(const std::string& lower, const std::string& upper) const {
  if (whole) return true;
  const bool above = Capitals(lower) >= first || (!capitalsBefore && lower >= first);
  return above && (last || upper <= final);
}

// Both builds take '/' as a separator, and it reads as the user typed it on
// POSIX.
CString FolderPrefix(const CString& folder) {
  const char last = folder.IsEmpty() ? '\0' : folder[folder.GetLength() - 1];
  return last == '/' || last == '\\' ? folder : folder + "/";
}

FolderListing::FolderListing(const CHeldDirectory& folder, bool entered, bool shallow)
    : m_folder(folder), m_entered(entered), m_shallow(shallow), m_part(ListingPartEntries(kPartEntries)) {}

FolderListing::~FolderListing() {
  if (m_find != INVALID_HANDLE_VALUE) FindClose(m_find);
}

Listing FolderListing::Next() {
  Listing listing;
  listing.folder = &m_folder;
  if (m_ended) return listing;
  const bool firstPart = !m_started;
  if (!m_started) {
    m_started = true;
    const bool held = m_folder.IsHeld();
    m_find = held ? m_folder.FindFirst("*.*", &m_entry) : INVALID_HANDLE_VALUE;
    if (m_find == INVALID_HANDLE_VALUE) {
      m_ended = true;
      listing.problems.push_back(m_entered && !held
                                     ? CString("it is a link, or was replaced since it was listed: not entered")
                                     : CannotList());
      return listing;
    }
  }
  listing.begun = true;
  listing.capitalsBefore = m_capitals;
  listing.first = m_entry.cFileName;
  const CHeldDirectory& folder = m_folder;
  const bool shallow = m_shallow;
  WIN32_FIND_DATAA& entry = m_entry;
  std::vector<CString> bitmaps;
  size_t taken = 0;
  bool more = true;
  for (;;) {
    listing.final = entry.cFileName;
    Take(folder, shallow, entry, &listing, &bitmaps);
    if (!FindNextFileA(m_find, &entry)) {
      more = false;
      break;
    }
    if (m_part != 0 && ++taken >= m_part) break;
  }
  // A listing cut short is no look at the folder: the frames never handed
  // out would go uncounted, and a name handed out may be an output of one of
  // them. Its folders below are folders all the same.
  const bool cut = !more && GetLastError() != ERROR_NO_MORE_FILES;
  if (!more) {
    m_ended = true;
    FindClose(m_find);
    m_find = INVALID_HANDLE_VALUE;
  }
  if (cut) {
    listing.problems.push_back(CannotList());
    listing.begun = false;
    listing.names.clear();
    return listing;
  }
  listing.last = !more;
  listing.whole = firstPart && listing.last;
  for (const std::string& name : listing.names) m_capitals = m_capitals || HasCapital(name.c_str());
  std::sort(listing.names.begin(), listing.names.end());
  listing.folded.reserve(listing.names.size());
  for (const std::string& name : listing.names) listing.folded.push_back(Folded(name));
  std::sort(listing.folded.begin(), listing.folded.end());
  listing.frames = FramesAmong(listing, bitmaps);
  return listing;
}
