// What must reach the disk before and after a directory's finishing pass, so
// that a power cut never leaves a final name on an output that was not stored.
#pragma once

#include "win32_surface.h"

// TRUE once everything written so far on the directory's file system is on
// the disk: the outputs that the pass is about to give final names.
BOOL FlushOutputs(LPCSTR directoryPrefix);

// TRUE once the directory's own entries, the renames of its pass, are on the
// disk.
BOOL FlushRenames(LPCSTR directoryPrefix);
