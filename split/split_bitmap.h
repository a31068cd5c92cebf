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

// Writes both pending outputs beside the source. Every failure has printed
// its lines by the time this returns false, and no file is left open.
bool SplitBitmap(LPCSTR sourcePath);
