// What must reach the disk before and after a directory's finishing pass, so
// that a power cut never leaves a final name on an output that was not stored.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/held_directory.h"
#include "platform/text.h"
#include "win32_surface.h"

// Past this many outputs in one directory the flush is of everything written
// on its file system, never of each: a pass that lists more hands only its
// first names, one past this many.
constexpr size_t kMostFlushedOneByOne = 1024;

// TRUE once the outputs that the pass is about to give final names are on
// the disk: names, the pass's own listing of the held directory (entries
// that are no regular file are passed over), or everything written so far
// on the directory's file system.
// *everything, where given, is set when the flush covered everything
// written so far on the directory's file system, not only these names: a
// pass that names its outputs in batches then need not flush the later ones.
// more: as many outputs again are about to be written before the next
// pass, which flushes everything then: no output closed meanwhile is
// flushed on its own first.
BOOL FlushOutputs(const CHeldDirectory& directory, const std::vector<CString>& names, bool* everything = nullptr,
                  bool more = false);

// TRUE once the held directory's own entries, the renames of its pass, are
// on the disk.
BOOL FlushRenames(const CHeldDirectory& directory);

// The most descriptors that flushes begun at close hold at once, whatever
// the number of outputs: a share of the limit on open files in force now.
// At it, a writer waits for a flush to end rather than take another.
unsigned long FlushDescriptorBudget();

// Lets go of the outputs of the held directory that this process kept open
// since their writer's close and that its pass did not rename, naming in
// *unrenamed each that must be reported: lost before its pass, removed or
// replaced by another file. TRUE when some got their final names before the
// pass, which the directory's flush (FlushRenames) must then make last.
// Nothing is kept on Windows, where each output is flushed as it is closed.
BOOL LetGoOfKeptOutputs(const CHeldDirectory& directory, std::vector<CString>* unrenamed);

// Takes up, for this thread's pass of the held directory, the outputs this
// process keeps open there, so that no early rename begins on them; then
// waits until every early rename under way has ended (POSIX, where they run
// beside the walk): a pass lists its folder only then.
void WaitForEarlyRenames(const CHeldDirectory& directory);
