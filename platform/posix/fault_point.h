// The checkpoint every OS call of this layer passes: tests can fail any of them.
#pragma once

enum class PlatformOp {
  kFindFirst, kFindNext, kAttributes, kOpenRead, kOpenWrite, kLength,
  kRead, kWrite, kRename, kRemove, kClose, kFlush,
  // What a file system may lack, and the last step of the rename without
  // either: tests reach every road of a rename on any file system.
  kNoReplace, kLink, kReplaceClaim,
  // Not a failure: the queried entry is removed just before its query.
  kVanish,
};

// True when this call must fail; errno is then set as the OS would set it.
// The shipped program links a version that always answers false.
bool FaultInjected(PlatformOp op);
