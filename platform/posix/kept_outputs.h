// Outputs kept open, and so locked, by their writer from their creation to
// their final name. Let go at its close, an output would lie unheld until
// its folder's pass: another run could claim it meanwhile, empty it and
// remove it as its own.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "flush_soon.h"
#include "path_at.h"

// Keeps fd, an output its writer has just closed, open and locked until a
// pass of held renames name; with flush, its flush begins now, on a worker,
// through fd (see BegunFlush). False when it is not kept: the caller closes
// it as before.
bool KeepOutput(int fd, const std::shared_ptr<HeldEntry>& held, const std::string& name, bool flush);

enum class KeptLook {
  kNot,     // no output is kept at that name
  kHanded,  // handed over, still locked, and the name still names it
  kLost,    // it was kept, but another put something else at its name or
            // removed it, or its flush failed: nothing is handed, errno set
};
// The kept output at name in the directory held (or the same directory held
// apart), no longer kept: *fd its descriptor, *dir the directory it was made
// in, *st the file.
KeptLook TakeKept(HeldEntry& held, const std::string& name, int* fd, std::shared_ptr<HeldEntry>* dir,
                  struct stat* st);

// The kept outputs of held among *names, taken up by this thread's pass
// until it renames them or lets go: no early rename takes them meanwhile.
// Their descriptors, valid until then; *names is left holding their names.
std::vector<KeptDescriptor> ClaimKept(HeldEntry& held, std::vector<std::string>* names);

// Every kept output of held, taken up by this thread's pass as ClaimKept
// does, whatever its name: a pass that lists its folder batch by batch
// claims them all before the first.
void ClaimAllKept(HeldEntry& held);

// No longer kept, as its name is about to go: its descriptor, for the
// caller to close once the name is gone, or -1.
int DropKept(HeldEntry& held, const std::string& name);

// Lets go of what held still keeps: the names of the outputs kept there
// that were lost before any rename took them, removed or replaced by
// another. True when some got their final names early there: the folder's
// flush after its pass makes those renames last too.
bool LetGoKept(HeldEntry& held, std::vector<std::string>* unrenamed);

// Where an output has been kept a while, gives its folder's kept outputs
// their final names now, on a worker beside the walk. Cheap when none is
// due.
void SettleKeptOutputs();
// The same for the folder kept longest, due or not, or an early rename that
// no worker has taken up yet, done here; false when there is neither.
bool SettleOldestKept();
// Until every early rename begun has ended: a pass lists its folder only
// then, so that it never meets one of its run's outputs half renamed.
void WaitForKeptRenames();
