// Windows: nothing more to flush here. Each output's data is flushed as it
// is closed (CFile::Close), before any pass renames it, and NTFS journals the
// renames themselves; the call that flushes a whole volume needs
// administrator rights.
#include "platform/durability.h"

BOOL FlushOutputs(const CHeldDirectory&, const std::vector<CString>&, bool* everything, bool) {
  if (everything != nullptr) *everything = true;
  return TRUE;
}
BOOL FlushRenames(const CHeldDirectory&) { return TRUE; }
unsigned long FlushDescriptorBudget() { return 0; }
BOOL LetGoOfKeptOutputs(const CHeldDirectory&, std::vector<CString>*) { return FALSE; }
void WaitForEarlyRenames(const CHeldDirectory&) {}
