// Outputs of outputs: what a fieldsplit run over a finished folder writes
// when it splits the frames' own outputs as frames (f.even.even.bmp from
// f.even.bmp), and a later run splits those again. Junk, not a failure:
// each frame is whole beside them. Counted, and removed only on request,
// each only where its bytes prove it.
#pragma once

#include <string>

#include "finish/listing.h"
#include "platform/held_directory.h"
#include "platform/text.h"

struct OutputsOfOutputs {
  long found = 0;    // proven, removed or not
  long removed = 0;  // of those, gone as asked
  long folders = 0;  // that hold any
  CString first;     // the first proven, by its path in byte order
  long left = 0;     // asked to go, and proven but not removed or not looked at whole
  CString firstLeft;
  std::string whyLeft;  // about firstLeft

  void Add(const OutputsOfOutputs& other);
};

// Looks at each name of the listing that is an output of a frame's own
// whole output (one the finish counts whole: the header the frame's split
// writes there, and as long as it states), or of an output of one again,
// down every generation: proven where its bytes are exactly that split of
// the output above it, computed from the frame's own output, which always
// stays. Pending forms count too; only final names were split again.
// With remove, each proven one goes, where its name still names the file
// read. One open and one read of each name listed, two files open at once;
// nothing costs a look where no such name is listed.
OutputsOfOutputs FindOutputsOfOutputs(const CHeldDirectory& folder, const Listing& listing, bool remove);

// The run's one line about them, on standard output; none where none were
// found. True where one asked to go is left.
bool ReportOutputsOfOutputs(const OutputsOfOutputs& all, bool remove);
