// How many processors this process may keep busy at once.
#pragma once

// The CPUs this process may run on: its affinity, narrowed by a CPU quota of
// its control group and by the CPUs a Slurm allocation gives each task. At
// least 1; never throws.
unsigned UsableProcessors();
