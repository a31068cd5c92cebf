// SplitBitmap: one source's even rows and odd rows into two pending outputs.
#pragma once

#include "platform/text.h"
#include "win32_surface.h"

// True when the path is longer than 4 characters and ends in ".bmp", any case.
bool HasBmpSuffix(const CString& path);

// The path less a final ".bmp" in any letter case; otherwise the whole path.
CString BaseName(const CString& path);

// Pending output names: the base name followed by ".even.bmp2" and ".odd.bmp2".
CString EvenOutputPath(const CString& sourcePath);
CString OddOutputPath(const CString& sourcePath);

// True when the path ends in ".even.bmp2" or ".odd.bmp2", any case.
bool HasPendingOutputSuffix(const CString& path);

// True for a regular file named like a pending output whose length is not
// the size its own header states: what a run that died while writing it
// leaves. One whose header cannot be read counts as cut short too.
bool IsCutShortOutput(const CString& path);

// Writes both pending outputs beside the source. Every failure has printed
// its lines by the time this returns false, and no file is left open.
bool SplitBitmap(LPCSTR sourcePath);
