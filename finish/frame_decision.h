// The decision for one frame, taken and acted on under its even output's
// lock: whole already, held by another, kept as it is, or split now.
#pragma once

#include "finish/folder.h"
#include "platform/text.h"
#include "split/bitmap_header.h"
#include "split/output_names.h"

// The headers the frame's split writes first to its two outputs.
struct FrameHeaders {
  BYTE even[kHeaderBytes];
  BYTE odd[kHeaderBytes];
};

// Reads them from the source's own header: kWhole when the source is a
// frame the split accepts, kNotAnOutput when it is not, else why it could
// not be read.
// The source is an entry of the held folder, as are its outputs.
OutputLook ReadFrameHeaders(const CHeldDirectory& folder, const CString& source, FrameHeaders* headers);

// The source's first kHeaderBytes bytes (fewer where it is shorter) and its
// length, read as the split reads them: kWhole once read, else why not.
OutputLook ReadSourceHead(const CHeldDirectory& folder, const CString& source, BYTE* head, UINT* got,
                          ULONGLONG* length);

enum class Completeness {
  kComplete,     // both finals are its whole outputs, and nothing is pending
  kFinalsNot,    // a final output is not (yet) its whole output
  kPendingLeft,  // both finals are, but a pending name still holds something
  kPendingHeld,  // both finals are, but another process holds a pending name
};

// What is left of the frame; *look is the look that found it lacking.
// Pending names are looked at only with pendingToo.
Completeness FrameComplete(const CHeldDirectory& folder, const CString& source, bool pendingToo,
                           OutputLook* look = nullptr);

// Decides and, where it lacks, splits the frame; its outcome and the
// program's lines about it are left in the frame. Called inside its folder,
// held.
void FinishFrame(const CHeldDirectory& folder, Frame& frame, bool redoCutShort);
