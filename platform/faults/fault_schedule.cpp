// Test-only checkpoint: fails the n-th call of a named platform operation.
//
// FIELDSPLIT_FAULTS holds a schedule such as "write:3,rename:1,read:2+": the
// third write fails, the first rename, and every read from the second on.
// It names hooks the same way ("vanish:2"): at that call the test's action
// is done, and nothing fails. A name that is neither is refused.
// FIELDSPLIT_STALL holds "op:n" pairs in the same form: the n-th call of op
// never returns, so a test can kill the process at that exact point.
// FIELDSPLIT_PAUSE holds pairs in the same form: the process stops itself
// (SIGSTOP) just before that call, so a test can change the tree under it
// and let it go on (SIGCONT).
// FIELDSPLIT_LISTING_BATCH holds the bytes of names a listing holds at once,
// in place of the shipped budget, and FIELDSPLIT_LISTING_PART the entries a
// caller takes up from a listing at a time.
// FIELDSPLIT_FAULTS_LOG names a file that receives one line per fault fired,
// and FIELDSPLIT_FD_REPORT one that receives the descriptors still open at
// exit. Only test executables link this file.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/posix/fault_point.h"

namespace {

constexpr const char* kNames[] = {
    "find-first", "find-next", "attributes", "open-read", "open-write", "length",
    "read", "write", "rename", "remove", "close", "hold", "flush-outputs", "flush-renames",
    "noreplace", "link", "replace-claim", "unlink-old", "flush-soon", "openat2", "list-read",
    // The hooks, after the operations, in PlatformHook's order.
    "vanish", "unflushed", "looked"};
constexpr int kOps = static_cast<int>(PlatformOp::kCount);
constexpr int kPoints = sizeof kNames / sizeof kNames[0];
static_assert(kPoints == kOps + static_cast<int>(PlatformHook::kCount),
              "a name for every operation and every hook");

struct Rule {
  long at = 0;          // 0: never
  bool onward = false;  // fail from the at-th call on
};

struct Schedule {
  Rule rules[kPoints];
  long calls[kPoints] = {};
  long stalls[kPoints] = {};
  long pauses[kPoints] = {};
  bool loaded = false;
};

Schedule schedule;

// Calls visit(op, at, onward) for each "op:n" item of the variable.
template <typename Visit>
void Parse(const char* variable, Visit visit) {
  const char* text = std::getenv(variable);
  if (text == nullptr) return;
  std::string all(text);
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(start, end - start);
    const size_t colon = item.find(':');
    const std::string name = item.substr(0, colon);
    int point = 0;
    while (point < kPoints && name != kNames[point]) ++point;
    if (colon == std::string::npos || point == kPoints) {
      // A misspelt schedule would test nothing and pass.
      std::fprintf(stderr, "%s: no such fault point: %s\n", variable, item.c_str());
      std::exit(70);
    }
    visit(point, std::strtol(item.c_str() + colon + 1, nullptr, 10), item.back() == '+');
    start = end + 1;
  }
}

void Load() {
  schedule.loaded = true;
  Parse("FIELDSPLIT_FAULTS", [](int op, long at, bool onward) {
    schedule.rules[op].at = at;
    schedule.rules[op].onward = onward;
  });
  Parse("FIELDSPLIT_STALL", [](int op, long at, bool) { schedule.stalls[op] = at; });
  Parse("FIELDSPLIT_PAUSE", [](int op, long at, bool) { schedule.pauses[op] = at; });
}

void Log(const char* variable, const std::string& line) {
  const char* path = std::getenv(variable);
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fputs(line.c_str(), f);
    std::fclose(f);
  }
}

// The descriptors open now, as a set of numbers in text.
std::set<std::string> OpenDescriptors() {
  std::set<std::string> open;
  if (DIR* dir = opendir("/proc/self/fd")) {
    const std::string own = std::to_string(dirfd(dir));
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.' && e->d_name != own) open.insert(e->d_name);
    }
    closedir(dir);
  }
  return open;
}

// What the process inherited is not its own to close.
std::set<std::string> inherited;

// What a descriptor names, as /proc shows it; empty once it is closed.
std::string Target(const std::string& fd) {
  char target[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The C library's own reads: a worker thread's first allocation sizes the
// heap's arenas from /sys/devices/system/cpu/online, at whatever moment it
// comes, this report's among them. The program itself opens nothing there
// but from its main thread at start-up, closed at once.
bool TheLibrarysOwn(const std::string& target) {
  return target.empty() || target.rfind("/sys/", 0) == 0 || target.rfind("/proc/", 0) == 0;
}

void ReportDescriptors() {
  std::string left;
  for (const std::string& fd : OpenDescriptors()) {
    if (inherited.count(fd) != 0) continue;
    const std::string target = Target(fd);
    if (!TheLibrarysOwn(target)) left += fd + " " + target + "\n";
  }
  Log("FIELDSPLIT_FD_REPORT", left.empty() ? "none\n" : left);
}

[[maybe_unused]] const bool reporting = [] {
  if (std::getenv("FIELDSPLIT_FD_REPORT") != nullptr) {
    inherited = OpenDescriptors();
    std::atexit(ReportDescriptors);
  }
  return true;
}();

}  // namespace

namespace {

// The finish command calls the platform from several threads: each call is
// counted once, and "the n-th call" is the n-th to reach its checkpoint.
std::mutex scheduleMutex;

// Counts a call of the point and stalls there when asked; true when the
// schedule names this call.
bool Due(int i) {
  std::unique_lock<std::mutex> hold(scheduleMutex);
  if (!schedule.loaded) Load();
  const long call = ++schedule.calls[i];
  if (call == schedule.stalls[i]) {
    Log("FIELDSPLIT_FAULTS_LOG", std::string("stall ") + kNames[i] + ":" + std::to_string(call) + "\n");
    hold.unlock();
    for (;;) pause();
  }
  if (call == schedule.pauses[i]) raise(SIGSTOP);
  const Rule& rule = schedule.rules[i];
  if (rule.at == 0 || call < rule.at || (call > rule.at && !rule.onward)) return false;
  Log("FIELDSPLIT_FAULTS_LOG", std::string(kNames[i]) + ":" + std::to_string(call) + "\n");
  return true;
}

}  // namespace

bool FaultInjected(PlatformOp op) {
  if (!Due(static_cast<int>(op))) return false;
  errno = EIO;
  return true;
}

bool HookFires(PlatformHook hook) { return Due(kOps + static_cast<int>(hook)); }

size_t ListingBatchBytes(size_t shipped) {
  static const size_t bytes = [shipped] {
    const char* text = std::getenv("FIELDSPLIT_LISTING_BATCH");
    return text == nullptr ? shipped : static_cast<size_t>(std::strtoul(text, nullptr, 10));
  }();
  return bytes;
}

size_t ListingPartBudget(size_t shipped) {
  static const size_t entries = [shipped] {
    const char* text = std::getenv("FIELDSPLIT_LISTING_PART");
    return text == nullptr ? shipped : static_cast<size_t>(std::strtoul(text, nullptr, 10));
  }();
  return entries;
}
