#include "walk/search_and_split.h"

#include <vector>

#include "platform/directory_identity.h"
#include "platform/held_directory.h"
#include "platform/processors.h"
#include "split/diagnostic.h"
#include "split/output_names.h"
#include "split/split_bitmap.h"
#include "walk/dot_entries.h"
#include "walk/rename_pending.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The next entry; at the end, *cut tells a listing that failed from one that
// ended.
bool Next(HANDLE find, WIN32_FIND_DATAA* entry, bool* cut) {
  if (FindNextFileA(find, entry)) return true;
  *cut = GetLastError() != ERROR_NO_MORE_FILES;
  return false;
}

// The directories from the top-level call down to the current one. A link
// that leads back into one of them would walk the same tree forever.
//
// Each is held while the walk is below it, but a tree may be deeper than
// the process has descriptors: past a budget, the directories nearest the
// top let go of theirs, and each is held again, down from the nearest
// directory still held, when the walk comes back up to it. The directory
// given and the one that holds it are never let go: a link below is judged
// against the tree they begin.
class WayDown {
 public:
  WayDown() {
    const unsigned long limit = OpenFileLimit();
    // Half the descriptors, and at least a few, stay for the splits, the
    // listings and the flushes begun at close.
    const unsigned long reserve = limit / 2 > kReserve ? limit / 2 : kReserve;
    if (limit != 0) m_budget = limit > reserve + kFewest ? limit - reserve : kFewest;
  }

  // name: the directory's bare name in the one above, by which it is held
  // again, and named where that fails.
  void Push(CHeldDirectory& held, const CString& name, bool mayLetGo) {
    m_levels.push_back({held.Identity(), &held, name, mayLetGo});
    ++m_held;
    for (Level& level : m_levels) {
      if (m_held <= m_budget) break;
      if (&level == &m_levels.back() || !level.mayLetGo || !level.held->IsHeld()) continue;
      level.held->Release();
      --m_held;
    }
  }
  void Pop() {
    if (m_levels.back().held->IsHeld()) --m_held;
    m_levels.pop_back();
  }

  // Holds the current directory again if it was let go: as the directory it
  // was, or not at all (the line is printed).
  bool Regain() {
    Level& level = m_levels.back();
    if (level.held->IsHeld()) return true;
    // The directory given is never let go, so one above is always held.
    size_t above = m_levels.size() - 2;
    while (!m_levels[above].held->IsHeld()) --above;
    std::vector<CString> names;
    for (size_t i = above + 1; i < m_levels.size(); ++i) names.push_back(m_levels[i].name);
    if (!level.held->HoldBelow(*m_levels[above].held, names, &level.id)) {
      PrintLine(kCouldntGetAttributes, level.name);
      return false;
    }
    ++m_held;
    return true;
  }

  bool Contains(const DirectoryIdentity& id) const {
    for (const Level& level : m_levels) {
      if (level.id == id) return true;
    }
    return false;
  }

 private:
  static constexpr unsigned long kReserve = 16;
  static constexpr unsigned long kFewest = 2;  // the tree's top and the current one
  struct Level {
    DirectoryIdentity id;
    CHeldDirectory* held;
    CString name;
    bool mayLetGo;
  };
  std::vector<Level> m_levels;
  unsigned long m_held = 0;
  unsigned long m_budget = ~0ul;
};

// Lists pattern in the held directory, and every call on an entry goes
// through it by the entry's bare name. subject: how a listing that fails is
// reported, the bare name of the directory listed, or the name the user
// gave at the top level, whose matches are the names given: followed where
// they lead. Below them a link to a folder is passed over (the folder is
// walked under its own name where it lies inside the tree, and is refused
// where it does not).
bool Walk(const CHeldDirectory& dir, const CString& pattern, bool verbose, WayDown& way,
          const CString& subject, bool top) {
  const CString& prefix = dir.Prefix();

  WIN32_FIND_DATAA entry;
  HANDLE find = dir.FindFirst(pattern, &entry);
  if (find == INVALID_HANDLE_VALUE && NothingListed(GetLastError())) {
    find = dir.FindFirst(pattern + ".bmp", &entry);
  }
  if (find == INVALID_HANDLE_VALUE) {
    if (NothingListed(GetLastError())) return true;
    // Not read (no right to, the descriptor limit, an I/O error): a failure,
    // never an empty directory.
    PrintLine(kCouldntGetAttributes, subject);
    return false;
  }

  bool ok = true;
  // This directory was let go and cannot be held again as itself: nothing
  // more is done here, its pass included, through a name that may lead
  // elsewhere by now. The next run renames what it left.
  bool lost = false;
  // A failed split whose outputs stay on the disk: the pass renames those.
  CString failedSplit;
  bool cut = false;  // the listing failed after its first entry
  do {
    const CString path = prefix + entry.cFileName;
    const DWORD attributes = dir.Attributes(entry.cFileName);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      // Gone since the listing (another run renamed it, an NFS client's
      // silly rename ended): there is nothing left to handle.
      if (GetLastError() == ERROR_FILE_NOT_FOUND) continue;
      PrintLine(kCouldntGetAttributes, entry.cFileName);
      ok = false;
      break;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      if (IsDotOrDotDot(entry.cFileName)) continue;
      if (!top && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) continue;
      DirectoryIdentity id;
      const bool known = dir.EntryIdentity(entry.cFileName, &id);
      if (known && way.Contains(id)) continue;
      // Entered only as the directory just looked at, and never through a
      // link (one there all along, or swapped in since): what is not entered
      // is reported like an entry without attributes.
      // A name the user gave is followed as given; an entry is reached
      // from the directory that lists it.
      CHeldDirectory here;
      const DirectoryIdentity* expected = known ? &id : nullptr;
      if (!(top ? here.Hold(path + "\\", CHeldDirectory::asGiven, expected)
                : here.HoldEntry(dir, entry.cFileName, expected))) {
        PrintLine(kCouldntGetAttributes, entry.cFileName);
        ok = false;
        break;
      }
      if (verbose) PrintLine(kSearching, path);
      way.Push(here, entry.cFileName, !top);
      const bool below = Walk(here, "*.*", verbose, way, entry.cFileName, false);
      way.Pop();
      if (!way.Regain()) {
        lost = true;
        break;
      }
      if (!below) {
        ok = false;
        break;
      }
    } else if (HasBmpSuffix(path)) {
      if (verbose) PrintLine(kSplitting, entry.cFileName);
      bool outputsLeft = false;
      if (!SplitBitmap(dir, entry.cFileName, &outputsLeft)) {
        if (outputsLeft) failedSplit = path;
        ok = false;
        break;
      }
    }
  } while (Next(find, &entry, &cut));
  FindClose(find);
  if (lost) return false;
  // A listing that fails part way is no whole directory: what it did not
  // hand out was never looked at.
  if (cut) {
    PrintLine(kCouldntGetAttributes, subject);
    ok = false;
  }

  // The pass runs after a failure too, so that what was written gets its
  // final name, the failed split's own outputs included: it has been
  // reported. A split that failed before it kept any output exempts nothing.
  const bool renamed = RenamePending(dir, failedSplit);
  return ok && renamed;
}

}  // namespace

CString DropTrailingSeparators(const CString& name) {
  int end = name.GetLength();
  while (end > 0 && IsSeparator(name[end - 1])) --end;
  return end == 0 ? name : name.Left(end);
}

CString DirectoryPrefix(const CString& name) {
  const int nameAt = BareNameStart(name);
  return nameAt == 0 ? CString(".\\") : name.Left(nameAt);
}

bool SearchAndSplit(LPCSTR name, bool verbose) {
  const CString trimmed = DropTrailingSeparators(name);
  WayDown way;
  // The directory of the name given, held as given. One that is not there
  // holds nothing that matches; one that cannot be held cannot be listed.
  CHeldDirectory top;
  if (!top.Hold(DirectoryPrefix(trimmed), CHeldDirectory::asGivenNames)) {
    if (NothingListed(GetLastError())) return true;
    PrintLine(kCouldntGetAttributes, trimmed);
    return false;
  }
  way.Push(top, trimmed, false);
  // What the name matches there: its last component.
  return Walk(top, static_cast<LPCSTR>(trimmed) + BareNameStart(trimmed), verbose, way, trimmed, true);
}
