// The names a split gives its outputs, which names are outputs of another
// frame, and when an output is whole: the rules the walk, the finishing pass
// and the finish command all keep.
#pragma once

#include "platform/file.h"
#include "platform/text.h"
#include "win32_surface.h"

// True when the path is longer than 4 characters and ends in ".bmp", any case.
bool HasBmpSuffix(const CString& path);

// The path less a final ".bmp" in any letter case; otherwise the whole path.
CString BaseName(const CString& path);

// Pending output names: the base name followed by ".even.bmp2" and ".odd.bmp2".
CString EvenOutputPath(const CString& sourcePath);
CString OddOutputPath(const CString& sourcePath);

// Final output names: the pending names less their last character.
CString EvenFinalPath(const CString& sourcePath);
CString OddFinalPath(const CString& sourcePath);

// True when the path ends in ".even.bmp2" or ".odd.bmp2", any case.
bool HasPendingOutputSuffix(const CString& path);

// True when the name ends in ".even.bmp" or ".odd.bmp", any case, and sets
// *stem to what comes before: the name is an output of whichever bitmap beside
// it has that base name.
bool FinalOutputStem(const CString& name, CString* stem);

enum class OutputState {
  kMissing,        // nothing opens at the name
  kWhole,          // this frame's output, exactly as long as its header states
  kCutShort,       // this frame's output by its header, shorter than it states
  kNotAnOutput,    // anything else: no such header, another frame's, longer
                   // than it states, or no regular file
  kHeld,           // another process has it open against readers: a rename
                   // or a removal under way on Windows, over in moments
  kUnreadable,     // its open or its read failed: nothing is known of it
  kNoDescriptors,  // this process had no descriptor left to look with
};

// A look at one output name, and why it could not look where it could not.
struct OutputLook {
  OutputState state = OutputState::kMissing;
  int cause = CFileException::none;  // for kUnreadable and kNoDescriptors
  long osError = 0;
};

// One open, one read of the header, one close, judged against the header
// the frame's split writes there (see OutputHeaderOf). No share lock is
// asked for: a live writer's lock is the rename's to meet.
OutputLook InspectOutput(const CString& path, const BYTE* expected);

// The same judgement over a file already open, from its start.
OutputLook InspectOpenOutput(CFile& output, const BYTE* expected);

// The same judgement over a file already open: its length and first bytes.
// False for a file of another length than its header states, what a run
// that died while writing it leaves, and for one whose header cannot be read.
bool IsWholeOutput(CFile& output);

