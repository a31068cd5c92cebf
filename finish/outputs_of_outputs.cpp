#include "finish/outputs_of_outputs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "finish/frame_decision.h"
#include "platform/file.h"
#include "split/bitmap_header.h"
#include "split/output_names.h"

namespace {

constexpr char kLineStart[] = "fieldsplit-finish: ";
constexpr UINT kReadFlags = CFile::modeRead | CFile::modeOutput;
// Every generation halves the height, which is at least 2 wherever a split
// was made: no chain of accepted headers is longer.
constexpr unsigned kMostGenerations = 31;

std::uint32_t Stated(const BYTE* header) { return DecodeBitmapHeader(header).bfSize; }

// The causes that say nothing of what a file holds: the look is to be had
// again. Any other refusal (a link, a folder, no such file) is no output.
bool SaysNothingOfIt(int cause) {
  return cause == CFileException::tooManyOpenFiles || cause == CFileException::hardIO ||
         cause == CFileException::sharingViolation || cause == CFileException::lockViolation ||
         cause == CFileException::genericException;
}

enum class Proof { kProven, kOther, kUnlooked };

class Finder {
 public:
  Finder(const CHeldDirectory& folder, const Listing& listing, bool remove)
      : m_folder(folder), m_listing(listing), m_remove(remove) {}

  void FromFrame(const CString& frame) {
    const CString path = m_folder.Prefix() + frame;
    const CString outputs[] = {EvenFinalPath(path), OddFinalPath(path)};
    const bool below[] = {ListsAnyBelow(outputs[0]), ListsAnyBelow(outputs[1])};
    if (!below[0] && !below[1]) return;
    FrameHeaders headers;
    if (ReadFrameHeaders(m_folder, frame, &headers).state != OutputState::kWhole) return;
    const BYTE* expected[] = {headers.even, headers.odd};
    for (int i = 0; i < 2; ++i) {
      if (!below[i]) continue;
      if (InspectOutput(m_folder, Entry(outputs[i]), expected[i]).state != OutputState::kWhole) continue;
      Below(Entry(outputs[i]), outputs[i], 0, 0);
    }
  }

  OutputsOfOutputs found;

 private:
  // An output's name in the folder, named by the rule from its source's
  // whole path, as the split names it.
  CString Entry(const CString& path) const {
    return static_cast<LPCSTR>(path) + m_folder.Prefix().GetLength();
  }

  // The names of the outputs a split of the file at this path gives, final
  // names first.
  static void OutputsOf(const CString& path, CString names[4]) {
    names[0] = EvenFinalPath(path);
    names[1] = OddFinalPath(path);
    names[2] = EvenOutputPath(path);
    names[3] = OddOutputPath(path);
  }

  // Whether the listing holds an output of the output at path. Asked for
  // every frame's outputs, so one search of the sorted names first: a name
  // that begins as theirs do, in any letter case, other than the output's
  // own two; only then each of their names.
  bool ListsAnyBelow(const CString& path) const {
    const std::string own = Folded(std::string(Entry(path)));
    const std::string stem = Folded(std::string(Entry(BaseName(path)))) + ".";
    const std::vector<std::string>& names = m_listing.folded;
    bool may = false;
    for (auto it = std::lower_bound(names.begin(), names.end(), stem);
         !may && it != names.end() && it->compare(0, stem.size(), stem) == 0; ++it) {
      may = *it != own && *it != own + "2";
    }
    // Such names in another part of the listing are the file system's to
    // answer for.
    if (!may) {
      std::string end = stem;
      end.back() = '/';
      may = !m_listing.Covers(stem, end);
    }
    if (!may) return false;
    CString outputs[4];
    OutputsOf(path, outputs);
    for (const CString& name : outputs) {
      if (m_listing.Has(Entry(name))) return true;
    }
    return false;
  }

  static std::string Folded(std::string name) {
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
  }

  // The outputs of the file at path, proven against origin, the frame's own
  // output: that file's rows are origin's rows r where r mod 2^depth is
  // offset, one more halving down for each.
  void Below(const CString& origin, const CString& path, std::uint64_t offset, unsigned depth) {
    if (depth >= kMostGenerations) return;
    CString names[4];
    OutputsOf(path, names);
    for (int i = 0; i < 4; ++i) {
      const CString name = Entry(names[i]);
      if (!m_listing.Has(name)) continue;
      const bool even = i % 2 == 0;
      const std::uint64_t at = offset | (std::uint64_t{even ? 0u : 1u} << depth);
      if (!Found(origin, names[i], at, depth + 1)) continue;
      // A pending name is never split by the program; only a final one is.
      if (i < 2) Below(origin, names[i], at, depth + 1);
    }
  }

  // Whether the file at path is proven one, and still there unless asked
  // to go; closed by the time the generation below it is looked at.
  bool Found(const CString& origin, const CString& path, std::uint64_t offset, unsigned depth) {
    const CString name = Entry(path);
    CFile candidate;
    const Proof proof = Prove(origin, name, offset, depth, candidate);
    if (proof == Proof::kUnlooked) Left(path, "it could not be read");
    if (proof != Proof::kProven) return false;
    if (m_remove) {
      try {
        // Another file at the name by now is not the one proven.
        if (!candidate.RemoveIfNamed(m_folder, name)) return false;
        ++found.removed;
      } catch (CFileException* e) {
        Left(path, "error " + std::to_string(e->m_lOsError));
        e->Delete();
      }
    }
    ++found.found;
    if (found.first.IsEmpty() || std::strcmp(path, found.first) < 0) found.first = path;
    return true;
  }

  void Left(const CString& path, const std::string& why) {
    if (!m_remove) return;
    ++found.left;
    if (found.firstLeft.IsEmpty() || std::strcmp(path, found.firstLeft) < 0) {
      found.firstLeft = path;
      found.whyLeft = why;
    }
  }

  // Whether the file name holds exactly the rows of origin that the given
  // generations of splits leave, under the header each rewrites; open in
  // candidate where proven. Rows stream through two fixed buffers.
  Proof Prove(const CString& origin, const CString& name, std::uint64_t offset, unsigned depth,
              CFile& candidate) {
    CFile source;
    CFileException error;
    if (!source.Open(m_folder, origin, kReadFlags | CFile::shareDenyNone, &error)) {
      return SaysNothingOfIt(error.m_cause) ? Proof::kUnlooked : Proof::kOther;
    }
    // Held against writers while it is read: one that a run beside this one
    // is writing, or its pass renaming, is that run's, and left to it.
    if (!candidate.Open(m_folder, name, kReadFlags | CFile::shareDenyWrite, &error)) {
      if (error.m_cause == CFileException::sharingViolation) return Proof::kOther;
      return SaysNothingOfIt(error.m_cause) ? Proof::kUnlooked : Proof::kOther;
    }
    BYTE header[kHeaderBytes];
    BYTE expected[kHeaderBytes];
    BYTE head[kHeaderBytes];
    BYTE row[kRowBufferBytes];
    BYTE theirs[kRowBufferBytes];
    try {
      const ULONGLONG sourceLength = source.GetLength();
      UINT got = source.Read(header, kHeaderBytes);
      if (CheckBitmapHeader(header, got, sourceLength) != HeaderRule::kAccepted) return Proof::kOther;
      const BitmapHeader top = DecodeBitmapHeader(header);
      std::memcpy(expected, header, kHeaderBytes);
      for (unsigned step = 0; step < depth; ++step) {
        // Each file above the candidate was a frame the split accepts.
        if (CheckBitmapHeader(expected, kHeaderBytes, Stated(expected)) != HeaderRule::kAccepted) {
          return Proof::kOther;
        }
        BYTE next[kHeaderBytes];
        OutputHeaderOf(expected, ((offset >> step) & 1) == 0, next);
        std::memcpy(expected, next, kHeaderBytes);
      }
      const ULONGLONG length = candidate.GetLength();
      got = candidate.Read(head, kHeaderBytes);
      if (FitOutput(expected, head, got, length) != OutputFit::kWhole) return Proof::kOther;
      const UINT stride = RowStride(top.biWidth);
      const std::int64_t rows = DecodeBitmapHeader(expected).biHeight;
      const std::uint64_t mask = (std::uint64_t{1} << depth) - 1;
      std::int64_t matched = 0;
      for (std::int64_t r = 0; r < top.biHeight && matched < rows; ++r) {
        if (source.Read(row, stride) != stride) return Proof::kOther;
        if ((static_cast<std::uint64_t>(r) & mask) != offset) continue;
        if (candidate.Read(theirs, stride) != stride || std::memcmp(row, theirs, stride) != 0) {
          return Proof::kOther;
        }
        ++matched;
      }
      if (matched != rows) return Proof::kOther;
    } catch (CFileException* e) {
      e->Delete();
      return Proof::kUnlooked;
    }
    return Proof::kProven;
  }

  const CHeldDirectory& m_folder;
  const Listing& m_listing;
  const bool m_remove;
};

}  // namespace

void OutputsOfOutputs::Add(const OutputsOfOutputs& other) {
  found += other.found;
  removed += other.removed;
  folders += other.folders;
  left += other.left;
  if (!other.first.IsEmpty() && (first.IsEmpty() || std::strcmp(other.first, first) < 0)) first = other.first;
  if (!other.firstLeft.IsEmpty() && (firstLeft.IsEmpty() || std::strcmp(other.firstLeft, firstLeft) < 0)) {
    firstLeft = other.firstLeft;
    whyLeft = other.whyLeft;
  }
}

OutputsOfOutputs FindOutputsOfOutputs(const CHeldDirectory& folder, const Listing& listing, bool remove) {
  Finder finder(folder, listing, remove);
  for (const CString& frame : listing.frames) finder.FromFrame(frame);
  if (finder.found.found != 0 || finder.found.left != 0) finder.found.folders = 1;
  return finder.found;
}

bool ReportOutputsOfOutputs(const OutputsOfOutputs& all, bool remove) {
  if (all.found == 0 && all.left == 0) return false;
  std::cout << kLineStart << all.found << (all.found == 1 ? " output" : " outputs") << " of outputs";
  if (remove) std::cout << ", " << all.removed << " removed,";
  std::cout << " in " << all.folders << (all.folders == 1 ? " folder" : " folders");
  if (!all.first.IsEmpty()) std::cout << " (such as " << all.first << ")";
  std::cout << ": a fieldsplit run over finished folders split their outputs again";
  if (!remove) std::cout << "; remove them with --remove-outputs-of-outputs";
  if (all.left != 0) {
    std::cout << "; " << all.left << " could not be removed (such as " << all.firstLeft << ": " << all.whyLeft
              << "): run again";
  }
  std::cout << std::endl;
  return all.left != 0;
}
