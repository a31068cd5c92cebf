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
  kMissing,   // nothing opens at the name
  kWhole,     // a regular file exactly as long as its own header states
  kCutShort,  // a regular file of another length, or one that cannot be read
  kNotAFile,  // a directory, a device, a link to nothing or to no file
  kHeld,      // another process has it open against readers: a rename or a
              // removal under way on Windows, over in moments
};

// One open, one read of six bytes, one close. No share lock is asked for: a
// live writer's lock is the rename's to meet.
OutputState InspectOutput(const CString& path);

// The same judgement over a file already open: its length and first bytes.
// False for a file of another length than its header states, what a run
// that died while writing it leaves, and for one whose header cannot be read.
bool IsWholeOutput(CFile& output);

