// The checkpoints every OS call of this layer passes: tests can fail any of
// them, and act at a few points without failing anything.
#pragma once

#include <cstddef>

enum class PlatformOp {
  kFindFirst, kFindNext, kAttributes, kOpenRead, kOpenWrite, kLength,
  kRead, kWrite, kRename, kRemove, kClose,
  kHold,  // a directory the walk enters, held open
  kFlushOutputs,  // the pass's flush before its first rename
  kFlushRenames,  // the pass's flush of the directory after its last
  // What a file system may lack, and the last step of the rename without
  // either: tests reach every road of a rename on any file system.
  kNoReplace, kLink, kReplaceClaim,
  kUnlinkOld,  // the old name's unlink, once a rename by link has made the new
  kFlushSoon,  // the flush an output's close begins, failed when it ends
  kOpenat2,  // a kernel without openat2: links are resolved step by step
  kListRead,  // each read of a directory's entries, in every batch of a listing
  kCount
};

// True when this call must fail; errno is then set as the OS would set it.
// The shipped program links a version that always answers false.
bool FaultInjected(PlatformOp op);

// Points where a test acts on the file system itself; nothing fails.
enum class PlatformHook {
  kVanish,  // the queried entry is removed just before its query
  // The outputs are left unflushed, as a build without its flushes leaves
  // them: no writeback is started at close, and the pass's flushes are
  // skipped and count as done. A power-cut model must see the fault.
  kUnflushed,
  // An entry to be read has been looked at and is about to be opened: a
  // pause here lets a test put something else at its name.
  kLooked,
  kCount
};

// True when the test's action is due at this call; errno is left alone.
bool HookFires(PlatformHook hook);

// The bytes of names a listing holds at once: shipped, or fewer where a test
// asks, so that a small folder is read in several batches.
size_t ListingBatchBytes(size_t shipped);
// The entries a caller takes up at a time from a listing: shipped, or fewer
// where a test asks, so that a small folder is worked on in several parts.
size_t ListingPartBudget(size_t shipped);
