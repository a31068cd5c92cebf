// The shipped checkpoint: every platform call goes on to the OS.
#include "fault_point.h"

bool FaultInjected(PlatformOp) { return false; }
bool HookFires(PlatformHook) { return false; }
size_t ListingBatchBytes(size_t shipped) { return shipped; }
size_t ListingPartBudget(size_t shipped) { return shipped; }
