// SplitBitmap: one source's even rows and odd rows into two pending outputs.
#pragma once

#include "platform/file.h"
#include "platform/held_directory.h"
#include "platform/text.h"
#include "split/output_names.h"
#include "win32_surface.h"

// Writes both pending outputs beside the source. Every failure has printed
// its lines by the time this returns false, and no file is left open.
// *outputsLeft, when asked for, tells whether a failed split left outputs of
// its own on the disk (rows missing), or failed before any was kept.
// The path's own directory is held, as given, for the time of the split.
bool SplitBitmap(LPCSTR sourcePath, bool* outputsLeft = nullptr);
// The same for the source name in the held directory, every file reached
// through it; the lines name the directory's prefix and the name.
bool SplitBitmap(const CHeldDirectory& directory, LPCSTR name, bool* outputsLeft = nullptr);

// The same, into an even output that the caller has opened for writing with
// its exclusive lock (modeReadWrite | modeNoTruncate) and keeps open: the lock held from
// before the decision to split until the rows are written. It is closed here,
// unless the source fails before it was touched: then it stays the caller's.
bool SplitClaimedBitmap(const CHeldDirectory& directory, LPCSTR name, CFile& even,
                        bool* outputsLeft = nullptr);
