// Links and special files met during a walk: a link below the name given is
// followed only where it stays inside the tree given, no FIFO, socket or
// device is ever opened, and no output is reached through a link. Beside
// the tree stands a folder of the test's own, which must stay unchanged and
// never be opened at all.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace {

// Counts the opens of what it watches (a folder: the folder and every file
// in it), from its construction to the call.
class OpenWatch {
 public:
  explicit OpenWatch(const std::vector<fs::path>& paths) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    for (const fs::path& p : paths) {
      if (fd_ >= 0 && inotify_add_watch(fd_, p.c_str(), IN_OPEN | IN_ACCESS) < 0) ok_ = false;
    }
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  bool ok() const { return fd_ >= 0 && ok_; }
  int Opens() {
    int opens = 0;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) return opens;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & (IN_OPEN | IN_ACCESS)) != 0) ++opens;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  int fd_;
  bool ok_ = true;
};

bool MakeSocket(const fs::path& at) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = at.string();
  if (fd < 0 || name.size() >= sizeof address.sun_path) return false;
  name.copy(address.sun_path, name.size());
  const bool made = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return made;
}

class Links : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (UnderWine()) GTEST_SKIP() << "the Windows build reaches entries by name (README)";
    if (!FileSystemHasLinks() || !FileSystemReadsLinksUpward()) GTEST_SKIP() << "no links to read here";
    // The sentinel: a frame and a pending output of its own, never read.
    Put("out/s.bmp", outside_);
    Put("out/s.even.bmp2", outside_);
    MakeDir("top");
  }

  const Bytes frame_ = MakeBmp(2, 4, 1);
  const Bytes outside_ = MakeBmp(2, 2, 9);
};

// What a row puts into top, and what the run must print and leave.
struct LinkRow {
  const char* name;
  std::function<bool(Links&, const std::function<void(const std::string&, const Bytes&)>&)> setUp;
  int status;
  std::vector<std::pair<const char*, const char*>> lines;
  std::vector<const char*> split;  // sources whose outputs get final names
  std::vector<const char*> watched;  // special files in top that must never be opened
  std::function<void(Tree&)> alsoLeft;  // anything else the run leaves
};

void Link(const std::string& target, const fs::path& at) { fs::create_symlink(target, at); }

TEST_F(Links, EveryKindOfEntryInTheWalk) {
  const fs::path top = Path("top");
  const std::vector<LinkRow> rows = {
      {"SourceLinkInsideIsSplit",
       [&](Links&, auto put) {
         put("top/real/f.bmp", frame_);
         Link("real/f.bmp", top / "l.bmp");
         return true;
       },
       0, {}, {"top/l.bmp", "top/real/f.bmp"}, {}, nullptr},
      {"SourceLinkUpAndBackInsideIsSplit",
       [&](Links&, auto put) {
         put("top/real/f.bmp", frame_);
         fs::create_directories(top / "sub");
         Link("../real/f.bmp", top / "sub/l.bmp");
         return true;
       },
       0, {}, {"top/sub/l.bmp", "top/real/f.bmp"}, {}, nullptr},
      {"SourceLinkOutsideIsNeverOpened",
       [&](Links&, auto) {
         Link("../out/s.bmp", top / "l.bmp");
         return true;
       },
       2, {{"Couldn't get attributes of ", "l.bmp"}}, {}, {}, nullptr},
      {"SourceLinkOutAndBackInIsOutside",
       [&](Links&, auto put) {
         put("top/real/f.bmp", frame_);
         Link("../top/real/f.bmp", top / "l.bmp");
         return true;
       },
       2, {{"Couldn't get attributes of ", "l.bmp"}}, {}, {}, nullptr},
      {"AbsoluteSourceLinkIsOutside",
       [&](Links&, auto put) {
         put("top/real/f.bmp", frame_);
         Link((top / "real/f.bmp").string(), top / "l.bmp");
         return true;
       },
       2, {{"Couldn't get attributes of ", "l.bmp"}}, {}, {}, nullptr},
      {"SourceLinkToADeviceIsNeverOpened",
       [&](Links&, auto) {
         Link("/dev/zero", top / "z.bmp");
         return true;
       },
       2, {{"Couldn't get attributes of ", "z.bmp"}}, {}, {}, nullptr},
      {"FolderLinkInsideIsPassedOver",
       [&](Links&, auto put) {
         put("top/real/f.bmp", frame_);
         Link("real", top / "alias");
         return true;
       },
       0, {}, {"top/real/f.bmp"}, {}, nullptr},
      {"FolderLinkOutsideIsNeverWalked",
       [&](Links&, auto) {
         Link("../out", top / "x");
         return true;
       },
       2, {{"Couldn't get attributes of ", "x"}}, {}, {}, nullptr},
      {"FolderLinkToTheTreesParentLeadsOutside",
       [&](Links&, auto) {
         Link("..", top / "up");
         return true;
       },
       2, {{"Couldn't get attributes of ", "up"}}, {}, {}, nullptr},
      {"FolderLinkIntoProcLeadsOutside",
       [&](Links&, auto) {
         Link("/proc", top / "proc");
         return true;
       },
       2, {{"Couldn't get attributes of ", "proc"}}, {}, {}, nullptr},
      // Leads to the walk's own descriptor of top: outside all the same.
      {"SourceLinkToADescriptorLeadsOutside",
       [&](Links&, auto) {
         Link("/proc/self/fd/3", top / "p.bmp");
         return true;
       },
       2, {{"Couldn't get attributes of ", "p.bmp"}}, {}, {}, nullptr},
      {"MissingTargetOutsideIsOutside",
       [&](Links&, auto) {
         Link("../nowhere/s.bmp", top / "l.bmp");
         return true;
       },
       2, {{"Couldn't get attributes of ", "l.bmp"}}, {}, {}, nullptr},
      {"LinkAtAPendingNameIsNeverWritten",
       [&](Links&, auto put) {
         put("top/f.bmp", frame_);
         Link("../out/s.bmp", top / "f.even.bmp2");
         return true;
       },
       2, {{"Couldn't create: ", ".\\top\\f.even.bmp2"}, {"Couldn't rename ", ".\\top\\f.even.bmp2"}},
       {}, {}, nullptr},
      {"LinkAtAFinalNameIsNeverReplaced",
       [&](Links&, auto put) {
         put("top/f.bmp", frame_);
         Link("../out/s.bmp", top / "f.even.bmp");
         return true;
       },
       // A final name is a bitmap's name too: the walk meets the link there.
       2, {{"Couldn't get attributes of ", "f.even.bmp"}, {"Couldn't rename ", ".\\top\\f.even.bmp2"}},
       {}, {},
       [&](Tree& t) {
         t["top/f.even.bmp2"] = File(ExpectedEven(frame_));
         t["top/f.odd.bmp"] = File(ExpectedOdd(frame_));
       }},
      {"FifoAtAPendingNameIsNeverOpened",
       [&](Links&, auto put) {
         put("top/f.bmp", frame_);
         return mkfifo((top / "f.odd.bmp2").c_str(), 0644) == 0;
       },
       2, {{"Couldn't create: ", ".\\top\\f.odd.bmp2"}, {"Couldn't rename ", ".\\top\\f.odd.bmp2"}},
       {}, {"f.odd.bmp2"}, nullptr},
      {"FifoAtASourceNameIsNeverOpened",
       [&](Links&, auto) { return mkfifo((top / "p.bmp").c_str(), 0644) == 0; },
       2, {{"Couldn't open: ", ".\\top\\p.bmp"}}, {}, {"p.bmp"}, nullptr},
      {"LinkInsideToAFifoIsNeverOpened",
       [&](Links&, auto) {
         Link("p", top / "l.bmp");
         return mkfifo((top / "p").c_str(), 0644) == 0;
       },
       2, {{"Couldn't open: ", ".\\top\\l.bmp"}}, {}, {"p"}, nullptr},
      {"SocketAtASourceNameIsNeverOpened",
       [&](Links&, auto) { return MakeSocket(top / "s.bmp"); },
       2, {{"Couldn't open: ", ".\\top\\s.bmp"}}, {}, {}, nullptr},
      {"DeviceAtASourceNameIsNeverOpened",
       [&](Links&, auto) {
         // A device like the null device: only root may make one.
         return mknod((top / "d.bmp").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
       },
       2, {{"Couldn't open: ", ".\\top\\d.bmp"}}, {}, {"d.bmp"}, nullptr},
  };
  // The kernel's resolution, and the same rule step by step where it lacks it.
  std::vector<std::pair<std::string, std::vector<std::string>>> roads = {{"", {}}};
  if (!FaultsCommand().empty()) roads.push_back({"step by step", {"FIELDSPLIT_FAULTS=openat2:1+"}});
  for (const LinkRow& row : rows) {
    for (const auto& [road, environment] : roads) {
      SCOPED_TRACE(std::string(row.name) + (road.empty() ? "" : ", " + road));
      fs::remove_all(top);
      MakeDir("top");
      if (!row.setUp(*this, [this](const std::string& at, const Bytes& b) { Put(at, b); })) {
        // Wine, FUSE or a user without the right: no such entry here.
        continue;
      }
      Tree expected = Snapshot();
      for (const char* source : row.split) {
        const auto it = expected.find(source);
        ASSERT_NE(it, expected.end());
        AddOutputs(expected, source, frame_);
      }
      if (row.alsoLeft) row.alsoLeft(expected);
      std::vector<fs::path> watched = {Path("out")};
      for (const char* special : row.watched) watched.push_back(top / special);
      OpenWatch watch(watched);
      ASSERT_TRUE(watch.ok());
      const RunResult r = environment.empty()
                              ? Run({"top"})
                              : RunCommand(FaultsCommand(), {"top"}, {.environment = environment});
      EXPECT_EQ(watch.Opens(), 0) << "opened outside the tree, or a special file";
      std::string out;
      for (const auto& [message, subject] : row.lines) out += Diag(message, subject);
      ExpectRun(r, row.status, out);
      ExpectTree(Snapshot(), expected);
    }
  }
}

// A frame swapped for a link to outside after it was listed and looked at,
// just before it is opened: the open resolves the name anew, inside the tree,
// and the link is refused unread.
TEST_F(Links, SourceSwappedForALinkIsNeverRead) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
  Put("top/a.bmp", frame_);
  for (const bool stepByStep : {false, true}) {
    SCOPED_TRACE(stepByStep ? "step by step" : "openat2");
    fs::remove_all(Path("top/a.bmp"));
    Put("top/a.bmp", frame_);
    Tree expected = Snapshot();
    expected["top/a.bmp"] = Node{'l', "../out/s.bmp"};
    OpenWatch watch({Path("out")});
    ASSERT_TRUE(watch.ok());
    int pauses = 0;
    std::vector<std::string> environment = {"FIELDSPLIT_PAUSE=open-read:1"};
    if (stepByStep) environment.push_back("FIELDSPLIT_FAULTS=openat2:1+");
    const RunResult r = RunCommand(FaultsCommand(), {"top"},
                                   {.environment = environment, .whenPaused = [&] {
                                      ++pauses;
                                      fs::remove(Path("top/a.bmp"));
                                      Link("../out/s.bmp", Path("top/a.bmp"));
                                    }});
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(watch.Opens(), 0) << "opened outside the tree";
    ExpectRun(r, 2, Diag("Couldn't open: ", ".\\top\\a.bmp"));
    ExpectTree(Snapshot(), expected);
  }
}

// A link among a held folder's entries is resolved from that folder, never
// by its path from the tree's root: the folder moved mid-walk, and another
// put at its old name, the link still leads to the frame beside it, and a
// link that climbs out of the folder and back in, to the one above it now.
TEST_F(Links, LinkSourceOfAMovedFolderLeadsWhereItLed) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
  const Bytes other = MakeBmp(3, 4);
  for (const bool stepByStep : {false, true}) {
    SCOPED_TRACE(stepByStep ? "step by step" : "openat2");
    fs::remove_all(Path("top"));
    Put("top/a/y.bmp", frame_);
    Link("y.bmp", Path("top/a/x.bmp"));
    Link("../a/y.bmp", Path("top/a/z.bmp"));
    std::vector<std::string> environment = {"FIELDSPLIT_PAUSE=open-read:1"};
    if (stepByStep) environment.push_back("FIELDSPLIT_FAULTS=openat2:1+");
    int pauses = 0;
    Tree expected;
    const RunResult r = RunCommand(FaultsCommand(), {"top"},
                                   {.environment = environment, .whenPaused = [&] {
                                      ++pauses;
                                      fs::rename(Path("top/a"), Path("top/b"));
                                      Put("top/a/y.bmp", other);
                                      Link("y.bmp", Path("top/a/x.bmp"));
                                      Link("../a/y.bmp", Path("top/a/z.bmp"));
                                      expected = Snapshot();
                                    }});
    EXPECT_EQ(pauses, 1);
    // x and y read top/b's own frame; z climbs to top and comes down into
    // the top/a that stands there now, which the walk, listed before it,
    // does not enter.
    AddOutputs(expected, "top/b/x.bmp", frame_);
    AddOutputs(expected, "top/b/y.bmp", frame_);
    AddOutputs(expected, "top/b/z.bmp", other);
    ExpectRun(r, 0, "");
    ExpectTree(Snapshot(), expected);
  }
}

// The name given is the user's own: a link there is followed, named exactly
// or matched by a pattern, as the finish follows the folder it is given.
TEST_F(Links, NameGivenIsFollowed) {
  for (const char* given : {"named", "nam*", "named/", "named/f.bmp"}) {
    SCOPED_TRACE(given);
    fs::remove_all(Path("real"));
    fs::remove(Path("named"));
    Put("real/f.bmp", frame_);
    Link("real", Path("named"));
    Tree expected = Snapshot();
    AddOutputs(expected, "real/f.bmp", frame_);
    ExpectRun(Run({given}), 0, "");
    ExpectTree(Snapshot(), expected);
  }
}

}  // namespace
