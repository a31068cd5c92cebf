// How much this process may keep busy at once: processors and open files.
#pragma once

// The CPUs this process may run on: its affinity, narrowed by a CPU quota of
// its control group and by the CPUs a Slurm allocation gives each task. At
// least 1; never throws.
unsigned UsableProcessors();

// Raises the soft limit on open files to the hard one, and returns the limit
// now in force: 0 where the platform sets none that this program can meet.
// Never throws.
unsigned long RaiseOpenFileLimit();

// The limit on open files in force now: 0 where the platform sets none that
// this program can meet. Never throws.
unsigned long OpenFileLimit();
