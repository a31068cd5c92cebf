// Why a source is no frame the split accepts, in words: the first acceptance
// rule it breaks, found by CheckBitmapHeader itself, and what to do about it.
#pragma once

#include <string>

#include "split/bitmap_header.h"

struct HeaderCause {
  HeaderRule rule;   // the rule CheckBitmapHeader rejects on; kAccepted when it does not
  std::string what;  // what is wrong, a clause: "it is a PNG image, not a BMP"
  std::string todo;  // the one thing to do about it
};

// The same arguments as CheckBitmapHeader: what the read of the first
// kHeaderBytes delivered (bytesRead of them) and the source's length.
HeaderCause WhyNotAFrame(const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength);
