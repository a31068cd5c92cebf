#include "finish/frame_decision.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/file.h"
#include "split/diagnostic.h"
#include "split/split_bitmap.h"

namespace {

// An output's name in the folder, named by the rule from the source's whole
// path ("shots\\.bmp" is a bitmap, its bare name alone is not).
CString Entry(const CHeldDirectory& folder, const CString& path) {
  return static_cast<LPCSTR>(path) + folder.Prefix().GetLength();
}

bool SameBytes(const CHeldDirectory& folder, const CString& a, const CString& b) {
  CFile one;
  CFile two;
  if (!one.Open(folder, a, CFile::modeRead | CFile::shareDenyNone | CFile::modeOutput) ||
      !two.Open(folder, b, CFile::modeRead | CFile::shareDenyNone | CFile::modeOutput)) {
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

// Lets go of a claimed output; one that the claim itself made, and that is
// still empty, is removed. An empty file that was there before the claim
// is someone else's (a writer about to lock it, a user's) and stays.
// It goes while still held where an open file can go: once let go, another
// finish could claim it and split into it, or a pass judge it cut short,
// before its removal. Windows refuses to remove a file open here, or one
// that another process has open, such as a pass reading its header: there
// it goes after the close, tried again for the moments that lasts.
void Release(const CHeldDirectory& folder, CFile& even, const CString& name) {
  if (even.m_hFile == CFile::hFileNull) return;
  bool empty = false;
  try {
    empty = even.m_bCreated && even.GetLength() == 0;
  } catch (CFileException* e) {
    e->Delete();
  }
  if (empty) {
    try {
      CFile::Remove(folder, name);
      empty = false;
    } catch (CFileException* e) {
      e->Delete();
    }
  }
  try {
    even.Close();
  } catch (CFileException* e) {
    e->Delete();
  }
  for (int tries = 0; empty && tries < 100; ++tries) {
    try {
      CFile::Remove(folder, name);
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

// A pending output whose final name holds the same bytes was written again
// (its pass had renamed it before the run died, or another pass just did):
// the copy goes, so that the pass has nothing to refuse. One that cannot go
// is named by its line, and stays a leftover of the frame. Returns how many
// went.
int RemoveCopies(const CHeldDirectory& folder, const Frame& frame) {
  const CString pendings[] = {Entry(folder, EvenOutputPath(frame.path)),
                              Entry(folder, OddOutputPath(frame.path))};
  const CString finals[] = {Entry(folder, EvenFinalPath(frame.path)), Entry(folder, OddFinalPath(frame.path))};
  int removed = 0;
  for (int i = 0; i < 2; ++i) {
    if (!SameBytes(folder, pendings[i], finals[i])) continue;
    try {
      CFile::Remove(folder, pendings[i]);
      ++removed;
    } catch (CFileException* e) {
      if (e->m_cause != CFileException::fileNotFound) {
        PrintLine(kCouldntRemove, folder.Prefix() + pendings[i], e->m_lOsError);
      }
      e->Delete();
    }
  }
  return removed;
}

// Whether a pending name holds something that nobody is at work on. One
// that another process holds (a claim, a split, a pass renaming it) is that
// process's to finish and report, and is left to it.
bool PendingLeft(const CHeldDirectory& folder, const CString& pending, OutputLook* look) {
  CFile file;
  CFileException error;
  if (file.Open(folder, pending, CFile::modeRead | CFile::shareDenyWrite | CFile::modeOutput, &error)) {
    look->state = OutputState::kNotAnOutput;
    return true;
  }
  if (error.m_cause == CFileException::fileNotFound) return false;
  // Held by another process: something is there still, so the frame is
  // not complete; whoever holds it may yet write or rename it.
  if (error.m_cause == CFileException::sharingViolation) {
    look->state = OutputState::kHeld;
    return true;
  }
  *look = CouldNotLook(error);
  return true;
}

// Whether another process holds the file against writers: a writer that
// has written it whole and not yet closed it, or a pass renaming it.
bool HeldByAnother(const CHeldDirectory& folder, const CString& name) {
  CFile file;
  CFileException error;
  return !file.Open(folder, name, CFile::modeRead | CFile::shareDenyWrite, &error) &&
         error.m_cause == CFileException::sharingViolation;
}

void Keep(Frame& frame, LineCapture& capture) {
  frame.lines.insert(frame.lines.end(), capture.lines.begin(), capture.lines.end());
}

// A look that stops the decision: the frame's outcome for it.
bool Stops(const OutputLook& look, Frame& frame) {
  switch (look.state) {
    case OutputState::kHeld: frame.outcome = Outcome::kHeld; return true;
    case OutputState::kNotAnOutput: frame.outcome = Outcome::kNotAnOutput; return true;
    case OutputState::kCutShort: frame.outcome = Outcome::kCutShort; return true;
    case OutputState::kUnreadable: frame.outcome = Outcome::kUnreadable; break;
    case OutputState::kNoDescriptors: frame.outcome = Outcome::kNoDescriptors; break;
    default: return false;
  }
  frame.look = look;
  return true;
}

}  // namespace

OutputLook ReadSourceHead(const CHeldDirectory& folder, const CString& source, BYTE* head, UINT* got,
                          ULONGLONG* length) {
  OutputLook look;
  CFile file;
  CFileException error;
  if (!file.Open(folder, source, CFile::modeRead | CFile::shareDenyNone, &error)) return CouldNotLook(error);
  try {
    *length = file.GetLength();
    *got = file.Read(head, kHeaderBytes);
    file.Close();
  } catch (CFileException* e) {
    look.state = OutputState::kUnreadable;
    look.cause = e->m_cause;
    look.osError = e->m_lOsError;
    e->Delete();
    return look;
  }
  look.state = OutputState::kWhole;
  return look;
}

OutputLook ReadFrameHeaders(const CHeldDirectory& folder, const CString& source, FrameHeaders* headers) {
  BYTE head[kHeaderBytes];
  UINT got = 0;
  ULONGLONG length = 0;
  OutputLook look = ReadSourceHead(folder, source, head, &got, &length);
  if (look.state != OutputState::kWhole) return look;
  if (CheckBitmapHeader(head, got, length) != HeaderRule::kAccepted) {
    look.state = OutputState::kNotAnOutput;
    return look;
  }
  OutputHeaderOf(head, true, headers->even);
  OutputHeaderOf(head, false, headers->odd);
  look.state = OutputState::kWhole;
  return look;
}

Completeness FrameComplete(const CHeldDirectory& folder, const CString& source, bool pendingToo,
                           OutputLook* look) {
  OutputLook ignored;
  OutputLook& seen = look != nullptr ? *look : ignored;
  const CString path = folder.Prefix() + source;
  FrameHeaders headers;
  seen = ReadFrameHeaders(folder, source, &headers);
  if (seen.state != OutputState::kWhole) return Completeness::kFinalsNot;
  seen = InspectOutput(folder, Entry(folder, EvenFinalPath(path)), headers.even);
  if (seen.state != OutputState::kWhole) return Completeness::kFinalsNot;
  seen = InspectOutput(folder, Entry(folder, OddFinalPath(path)), headers.odd);
  if (seen.state != OutputState::kWhole) return Completeness::kFinalsNot;
  if (pendingToo) {
    for (const CString& pending : {EvenOutputPath(path), OddOutputPath(path)}) {
      if (PendingLeft(folder, Entry(folder, pending), &seen)) {
        return seen.state == OutputState::kHeld ? Completeness::kPendingHeld : Completeness::kPendingLeft;
      }
    }
  }
  return Completeness::kComplete;
}

// Whoever else looks at the frame meanwhile (another finish, the program)
// meets the even output's lock, so two never both split it.
void FinishFrame(const CHeldDirectory& folder, Frame& frame, bool redoCutShort) {
  LineCapture capture;
  frame.lines.clear();
  const CString evenPending = Entry(folder, EvenOutputPath(frame.path));
  CFile even;
  CFileException error;
  constexpr UINT kClaim = CFile::modeCreate | CFile::modeNoTruncate | CFile::modeReadWrite |
                          CFile::shareExclusive;
  if (!even.Open(folder, evenPending, kClaim, &error)) {
    if (error.m_cause == CFileException::sharingViolation) {
      frame.outcome = Outcome::kHeld;
      return;
    }
    if (error.m_cause == CFileException::tooManyOpenFiles) {
      frame.outcome = Outcome::kNoDescriptors;
      frame.look = {OutputState::kNoDescriptors, error.m_cause, error.m_lOsError};
      return;
    }
    // The program's own split meets the same refusal and names it.
    bool left = false;
    frame.outcome = SplitBitmap(folder, frame.name, &left) ? Outcome::kDone : Outcome::kFailed;
    frame.written = frame.written || frame.outcome == Outcome::kDone;
    Keep(frame, capture);
    return;
  }

  FrameHeaders headers;
  const OutputLook source = ReadFrameHeaders(folder, frame.name, &headers);
  if (source.state == OutputState::kNoDescriptors) {
    Stops(source, frame);
    Release(folder, even, evenPending);
    return;
  }
  if (source.state == OutputState::kWhole) {
    const CString finals[] = {Entry(folder, EvenFinalPath(frame.path)),
                              Entry(folder, OddFinalPath(frame.path))};
    const BYTE* expected[] = {headers.even, headers.odd};
    bool finalWhole[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      OutputLook look = InspectOutput(folder, finals[i], expected[i]);
      // Only what its own header proves cut short is ever removed.
      // It goes only while its name still names the file proven cut short:
      // one swapped in at the name meanwhile stays, and is looked at anew.
      if (look.state == OutputState::kCutShort && redoCutShort) {
        CFile proven;
        if (proven.Open(folder, finals[i], CFile::modeRead | CFile::shareDenyNone | CFile::modeOutput) &&
            InspectOpenOutput(proven, expected[i]).state == OutputState::kCutShort) {
          try {
            if (proven.RemoveIfNamed(folder, finals[i])) look.state = OutputState::kMissing;
          } catch (CFileException* e) {
            PrintLine(kCouldntRemove, folder.Prefix() + finals[i], e->m_lOsError);
            e->Delete();
          }
        }
        if (look.state != OutputState::kMissing) look = InspectOutput(folder, finals[i], expected[i]);
      }
      if (Stops(look, frame)) {
        Release(folder, even, evenPending);
        Keep(frame, capture);
        return;
      }
      finalWhole[i] = look.state == OutputState::kWhole;
    }
    // The odd one matters only where the even one needs no split. Its pending
    // output is looked at before its final name, since a pass may move it from
    // the one to the other meanwhile. One that a rename holds at that moment
    // is neither: it is looked at again later, never split on a guess.
    const bool evenReady = finalWhole[0] || InspectOpenOutput(even, headers.even).state == OutputState::kWhole;
    OutputLook odd;
    if (evenReady) {
      const CString oddPending = Entry(folder, OddOutputPath(frame.path));
      odd = InspectOutput(folder, oddPending, headers.odd);
      // Whole, but not yet let go by whoever wrote it or is renaming it.
      if (odd.state == OutputState::kWhole && HeldByAnother(folder, oddPending)) {
        odd.state = OutputState::kHeld;
      }
      if (odd.state != OutputState::kWhole && odd.state != OutputState::kHeld) {
        odd = InspectOutput(folder, finals[1], headers.odd);
      }
    }
    if (odd.state == OutputState::kHeld || odd.state == OutputState::kNoDescriptors) {
      Stops(odd, frame);
      Release(folder, even, evenPending);
      return;
    }
    if (evenReady && odd.state == OutputState::kWhole) {
      // Whole already, or whole under pending names that the pass renames.
      frame.outcome = Outcome::kDone;
      Release(folder, even, evenPending);
      // Copies found, not those a split here just wrote beside a whole final.
      frame.copiesRemoved += RemoveCopies(folder, frame);
      Keep(frame, capture);
      return;
    }
  }

  // An odd output another run still holds is that run's split, past its
  // even output and not yet let go of this one: looked at again once it has
  // let go, never split beside it. No run takes it up anew while the even
  // claim is held, since every split opens its even output first.
  if (HeldByAnother(folder, Entry(folder, OddOutputPath(frame.path)))) {
    frame.outcome = Outcome::kHeld;
    Release(folder, even, evenPending);
    return;
  }

  // A source that cannot be read or is no frame fails here with its lines.
  bool left = false;
  const bool split = SplitClaimedBitmap(folder, frame.name, even, &left);
  Release(folder, even, evenPending);
  frame.outcome = split ? Outcome::kDone : Outcome::kFailed;
  frame.written = frame.written || split;
  if (split) RemoveCopies(folder, frame);
  Keep(frame, capture);
}
