#include "finish/frame_decision.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/file.h"
#include "split/diagnostic.h"
#include "split/output_names.h"
#include "split/split_bitmap.h"

namespace {

// Removes a file it may or may not still be the one to remove; a failure
// leaves the name to the next pass to report.
void RemoveQuietly(const CString& path) {
  try {
    CFile::Remove(path);
  } catch (CFileException* e) {
    e->Delete();
  }
}

bool SameBytes(const CString& a, const CString& b) {
  CFile one;
  CFile two;
  if (!one.Open(a, CFile::modeRead | CFile::shareDenyNone) ||
      !two.Open(b, CFile::modeRead | CFile::shareDenyNone)) {
    return false;
  }
  try {
    if (one.GetLength() != two.GetLength()) return false;
    static constexpr UINT kChunk = 1 << 16;
    std::unique_ptr<BYTE[]> x(new BYTE[kChunk]);
    std::unique_ptr<BYTE[]> y(new BYTE[kChunk]);
    for (;;) {
      const UINT n = one.Read(x.get(), kChunk);
      if (two.Read(y.get(), kChunk) != n || std::memcmp(x.get(), y.get(), n) != 0) return false;
      if (n < kChunk) return true;
    }
  } catch (CFileException* e) {
    e->Delete();
    return false;
  }
}

// Lets go of a claimed output; one that the claim itself made is removed.
// Windows refuses to remove a file that another process has open, such as
// a pass reading its header: that lasts moments, so it is tried again.
void Release(CFile& even, const CString& path) {
  bool empty = false;
  try {
    empty = even.GetLength() == 0;
    even.Close();
  } catch (CFileException* e) {
    e->Delete();
  }
  for (int tries = 0; empty && tries < 100; ++tries) {
    try {
      CFile::Remove(path);
      return;
    } catch (CFileException* e) {
      const bool busy = e->m_cause == CFileException::sharingViolation ||
                        e->m_cause == CFileException::accessDenied;
      e->Delete();
      if (!busy) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Keep(Frame& frame, LineCapture& capture) {
  frame.lines.insert(frame.lines.end(), capture.lines.begin(), capture.lines.end());
}

}  // namespace

bool BothWhole(const CString& source) {
  return InspectOutput(EvenFinalPath(source)) == OutputState::kWhole &&
         InspectOutput(OddFinalPath(source)) == OutputState::kWhole;
}

// Whoever else looks at the frame meanwhile (another finish, the program)
// meets the even output's lock, so two never both split it.
void FinishFrame(Frame& frame, bool redoCutShort) {
  LineCapture capture;
  const CString evenPending = EvenOutputPath(frame.path);
  CFile even;
  CFileException error;
  constexpr UINT kClaim = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite |
                          CFile::shareExclusive;
  if (!even.Open(evenPending, kClaim, &error)) {
    if (error.m_cause == CFileException::sharingViolation) {
      frame.outcome = Outcome::kHeld;
      return;
    }
    // The program's own split meets the same refusal and names it.
    bool left = false;
    frame.outcome = SplitBitmap(frame.path, &left) ? Outcome::kDone : Outcome::kFailed;
    Keep(frame, capture);
    return;
  }

  const CString finals[] = {EvenFinalPath(frame.path), OddFinalPath(frame.path)};
  bool finalWhole[2] = {false, false};
  for (int i = 0; i < 2; ++i) {
    OutputState state = InspectOutput(finals[i]);
    if (state == OutputState::kCutShort && redoCutShort) {
      try {
        CFile::Remove(finals[i]);
        state = OutputState::kMissing;
      } catch (CFileException* e) {
        PrintLine(kCouldntRemove, finals[i]);
        e->Delete();
      }
    }
    if (state == OutputState::kHeld) {
      frame.outcome = Outcome::kHeld;
      Release(even, evenPending);
      return;
    }
    if (state == OutputState::kNotAFile || state == OutputState::kCutShort) {
      frame.outcome = state == OutputState::kNotAFile ? Outcome::kTaken : Outcome::kCutShort;
      Release(even, evenPending);
      Keep(frame, capture);
      return;
    }
    finalWhole[i] = state == OutputState::kWhole;
  }
  // The odd one matters only where the even one needs no split. Its pending
  // output is looked at before its final name, since a pass may move it from
  // the one to the other meanwhile. One that a rename holds at that moment
  // is neither: it is looked at again later, never split on a guess.
  const bool evenReady = finalWhole[0] || IsWholeOutput(even);
  OutputState odd = OutputState::kMissing;
  if (evenReady) {
    odd = InspectOutput(OddOutputPath(frame.path));
    if (odd != OutputState::kWhole && odd != OutputState::kHeld) odd = InspectOutput(finals[1]);
  }
  if (odd == OutputState::kHeld) {
    frame.outcome = Outcome::kHeld;
    Release(even, evenPending);
    return;
  }
  const bool oddReady = odd == OutputState::kWhole;
  if (evenReady && oddReady) {
    // Whole already, or whole under pending names that the pass renames.
    frame.outcome = Outcome::kDone;
    Release(even, evenPending);
    return;
  }

  bool left = false;
  const bool split = SplitClaimedBitmap(frame.path, even, &left);
  if (even.m_hFile != CFile::hFileNull) Release(even, evenPending);
  frame.outcome = split ? Outcome::kDone : Outcome::kFailed;
  // An output whose final name holds the same bytes by now (its pass had
  // renamed it before the run died, or another pass just did) was written
  // again: the copy goes, so that the pass has nothing to refuse.
  const CString pendings[] = {evenPending, OddOutputPath(frame.path)};
  for (int i = 0; i < 2 && split; ++i) {
    if (SameBytes(pendings[i], finals[i])) RemoveQuietly(pendings[i]);
  }
  Keep(frame, capture);
}
