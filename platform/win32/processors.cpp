// The processors a process may use: its affinity mask.
#include "platform/processors.h"

#include <bitset>

#include "win32_surface.h"

unsigned UsableProcessors() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) return 1;
  const auto n = static_cast<unsigned>(std::bitset<sizeof process * 8>(process).count());
  return n > 0 ? n : 1;
}

// Handles are limited only by memory.
unsigned long RaiseOpenFileLimit() { return 0; }
unsigned long OpenFileLimit() { return 0; }
