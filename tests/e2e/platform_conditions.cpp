/*
 * Answers the questions whose result depends on the build under test or on the file system holding
 * the temporary folder. The build questions go back to UnderWine(), which looks at the command
 * again on every call. The file system questions try the operation in one scratch folder, or ask
 * statfs for its type, and keep the answer in a function-local static. Several probes depend on
 * that caching, since they create a fixed name and would fail if run a second time. When a step
 * that a probe rests on fails, the answer is false.
 */
#include "tests/e2e/platform_conditions.h"

#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

bool UnderWine() {
  const char* command = std::getenv("FIELDSPLIT_COMMAND");
  // The environment variable takes precedence over the built-in command whenever it is set, even
  // to an empty string, which then reads as the native build.
  return std::strstr(command != nullptr ? command : FIELDSPLIT_BUILT, ".exe") != nullptr;
}

std::string ConsoleText(const std::string& text) {
  if (!UnderWine()) return text;
  std::string out;
  for (char c : text) {
    // The carriage return goes in whatever precedes the newline, so "a\n" becomes "a\r\n" but
    // "a\r\n" would become "a\r\r\n". Pass text with bare newlines, converted once.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

bool PosixLocksBind() { return !UnderWine(); }

void FileSizeLimitInChild() {
  // An ignored signal stays ignored across exec, whereas a handler function would be reset to the
  // default.
  if (UnderWine()) std::signal(SIGXFSZ, SIG_IGN);
}

PendingLink PendingLinkFate(bool dangling) {
  if (!UnderWine()) return PendingLink::kRefused;
  return dangling ? PendingLink::kUnlisted : PendingLink::kRefused;
}

std::string FifoSourceLines(const std::string& name, const std::string& path) {
  return UnderWine() ? Diag("Couldn't get attributes of ", name) : Diag("Couldn't open: ", path);
}

int DeepTreeLevels() { return UnderWine() ? 120 : 300; }

bool SeesDanglingLinkAtFinalName() { return !UnderWine(); }

bool FoldsBeyondAscii() { return UnderWine(); }

std::vector<std::string> ListingOrder(std::vector<std::string> names) {
  auto fold = [](std::string s) {
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // UTF-8 bytes give where char is signed.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  if (UnderWine()) {
    // For B.BMP, Zed.bmp, a.bmp and c.bmp this gives a.bmp, B.BMP, c.bmp, Zed.bmp; the byte order
    // below puts the capitals first.
    std::sort(names.begin(), names.end(),
              [&](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
  } else {
    std::sort(names.begin(), names.end());
  }
  return names;
}

bool ListsThreeDots() { return !UnderWine(); }

namespace {

// A folder of the file system under test, made once and removed at exit.
// Never destroyed: the handler is registered before the path is made, so
// it runs after a static path's destructor would have run.
const fs::path& ProbeFolder() {
  static const fs::path* const folder = [] {
    std::string templ = (fs::temp_directory_path() / "fieldsplit-probe-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so templ holds the real folder name from here on.
    if (mkdtemp(templ.data()) == nullptr) return new fs::path();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(*folder, ec);
    });
    return new fs::path(templ);
  }();
  return *folder;
}

// A new empty file of that name in the probe folder, or an empty path.
fs::path ProbeFile(const char* name) {
  const fs::path p = ProbeFolder() / name;
  // O_EXCL makes a name already present a failure, so each name serves one probe only.
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return {};
  close(fd);
  return p;
}

}  // namespace

bool FileSystemHasLinks() {
  static const bool has = [] {
    const fs::path p = ProbeFolder() / "link";
    struct stat st;
    // The target does not exist, so stat would fail here; lstat looks at the link itself.
    return symlink("target", p.c_str()) == 0 && lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }();
  return has;
}

bool FileSystemFlushesEachOutput() {
  static const bool each = [] {
    constexpr long kExt4 = 0xEF53, kXfs = 0x58465342, kBtrfs = 0x9123683E;
    constexpr uint32_t kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;  // SMB: nothing else flushes there
    struct statfs where;
    if (statfs(ProbeFolder().c_str(), &where) != 0) return false;
    const long type = static_cast<long>(where.f_type);
    // Only the low 32 bits are compared for SMB, so a type widened with its sign still matches:
    // 0xFFFFFFFFFF534D42 and 0xFF534D42 both reduce to the latter.
    const auto low = static_cast<uint32_t>(static_cast<unsigned long>(type));
    return type == kExt4 || type == kXfs || type == kBtrfs || low == kCifs || low == kSmb2;
  }();
  return each;
}

bool FileSystemHoldsOutputsUntilTheirPass() {
  static const bool holds = [] {
    constexpr long kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
    struct statfs where;
    if (UnderWine() || statfs(ProbeFolder().c_str(), &where) != 0) return false;
    const long type = static_cast<long>(where.f_type);
    return type != kCifs && type != kSmb2;
  }();
  return holds;
}

bool FileSystemShowsSecondNames() {
  static const bool shows = [] {
    constexpr long kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
    const fs::path file = ProbeFolder() / "named";
    const fs::path second = ProbeFolder() / "named-again";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd >= 0) close(fd);
    struct statfs where;
    struct stat a, b;
    // A successful link() is not enough: both names must also report the same device and inode,
    // with a count above one. SMB is ruled out by type whatever those numbers say.
    return fd >= 0 && link(file.c_str(), second.c_str()) == 0 && statfs(file.c_str(), &where) == 0 &&
           static_cast<long>(where.f_type) != kCifs && static_cast<long>(where.f_type) != kSmb2 &&
           stat(file.c_str(), &a) == 0 && stat(second.c_str(), &b) == 0 && a.st_nlink > 1 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
  }();
  return shows;
}

bool FileSystemRemovesFoldersOfOpenFiles() {
  static const bool removes = [] {
    const fs::path folder = ProbeFolder() / "open";
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    const fs::path file = folder / "f";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    // The descriptor must stay open until rmdir has answered, as closing it earlier would test an
    // ordinary removal.
    const bool gone = fd >= 0 && unlink(file.c_str()) == 0 && rmdir(folder.c_str()) == 0;
    if (fd >= 0) close(fd);
    std::error_code ec;
    fs::remove_all(folder, ec);
    return gone;
  }();
  return removes;
}

bool FileSystemReadsLinksUpward() {
  static const bool reads = [] {
    const fs::path p = ProbeFolder() / "up";
    char target[8];
    // readlink returns the length without a terminator, so 2 means ".." came back whole. The
    // larger buffer lets a longer answer show as a different count.
    return symlink("..", p.c_str()) == 0 && readlink(p.c_str(), target, sizeof target) == 2;
  }();
  return reads;
}

bool FileSystemHasFifos() {
  static const bool has = [] {
    const fs::path p = ProbeFolder() / "fifo";
    struct stat st;
    return mkfifo(p.c_str(), 0644) == 0 && lstat(p.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  }();
  return has;
}

bool FileSystemKeepsModes() {
  static const bool keeps = [] {
    const fs::path p = ProbeFile("mode");
    struct stat st;
    // The mode is read back because chmod may report success and change nothing. The file starts
    // as 0644, so a cleared owner write bit can only come from this call.
    return !p.empty() && chmod(p.c_str(), 0444) == 0 && stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
  }();
  return keeps;
}

bool FileSystemFoldsCase() {
  static const bool folds = [] {
    struct stat st;
    return !ProbeFile("case").empty() && stat((ProbeFolder() / "CASE").c_str(), &st) == 0;
  }();
  return folds;
}

bool FileSystemHoldsPathsPastTheLimit() {
  static const bool holds = [] {
    const std::string name(200, 'n');
    std::vector<int> levels = {open(ProbeFolder().c_str(), O_RDONLY | O_DIRECTORY)};
    // Each level adds 201 bytes, the name and its slash. With a PATH_MAX of 4096 the bound is 20 +
    // 3 = 23 descriptors, the probe folder's included, so 22 levels or 4422 bytes. Each is made
    // relative to its parent's descriptor, because a single path that long would be refused. A
    // failure appends -1, which ends the loop and marks the chain as not made.
    while (levels.back() >= 0 && levels.size() < PATH_MAX / 201 + 3) {
      const int at = levels.back();
      levels.push_back(mkdirat(at, name.c_str(), 0755) == 0
                           ? openat(at, name.c_str(), O_RDONLY | O_DIRECTORY)
                           : -1);
    }
    const bool made = levels.back() >= 0;
    // Taken down from the bottom: no path names the deepest levels.
    for (size_t i = levels.size() - 1; i > 0; --i) {
      if (levels[i] >= 0) close(levels[i]);
      // Tried even where the level's own descriptor is -1, since the directory may have been made
      // and only its opening have failed.
      if (levels[i - 1] >= 0) unlinkat(levels[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    if (levels[0] >= 0) close(levels[0]);
    return made;
  }();
  return holds;
}
