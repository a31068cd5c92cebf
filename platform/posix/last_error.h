// The error that GetLastError reports, set by every call of this layer that
// can fail without throwing.
#pragma once

// Takes errno, in Win32's numbers, as this thread's last error.
void SetLastErrorFromErrno();
