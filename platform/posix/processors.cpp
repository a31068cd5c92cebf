// The processors a process may use: affinity, cgroup quota, Slurm's share.
#include "platform/processors.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// A cgroup v2 quota ("max" or quota and period in microseconds), rounded up.
unsigned CgroupQuota() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  while (std::getline(self, line)) {
    if (line.rfind("0::", 0) != 0) continue;
    // Dropping the three characters of "0::" leaves the group's path, so "0::/job" reads
    // /sys/fs/cgroup/job/cpu.max.
    std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (max >> quota >> period && quota != "max" && period > 0) {
      const long long q = std::atoll(quota.c_str());
      // A quota of 150000 over a period of 100000 gives (150000 + 99999) / 100000 = 2.
      if (q > 0) return static_cast<unsigned>((q + period - 1) / period);
    }
  }
  return 0;
}

// Unset, non-numeric or negative values all give 0, which UsableProcessors takes as no limit.
unsigned SlurmShare() {
  const char* perTask = std::getenv("SLURM_CPUS_PER_TASK");
  const long n = perTask != nullptr ? std::atol(perTask) : 0;
  return n > 0 ? static_cast<unsigned>(n) : 0;
}

}  // namespace

unsigned UsableProcessors() {
  unsigned n = 0;
#ifdef __linux__
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  // Reached off Linux or when the affinity call fails, as it does where the kernel's CPU mask is
  // larger than cpu_set_t.
  if (n == 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    n = online > 0 ? static_cast<unsigned>(online) : 1;
  }
  // Each limit can only lower the count: affinity 8, quota 2 and share 4 give 2.
  for (unsigned limit : {CgroupQuota(), SlurmShare()}) {
    if (limit > 0) n = std::min(n, limit);
  }
  return std::max(n, 1u);
}

unsigned long RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The new value is kept only if the call succeeds; otherwise the old soft limit, still in
    // force, is returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<unsigned long>(limit.rlim_cur);
}

unsigned long OpenFileLimit() {
  rlimit limit;
  // A failed query and an unlimited setting both answer 0.
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<unsigned long>(limit.rlim_cur);
}
