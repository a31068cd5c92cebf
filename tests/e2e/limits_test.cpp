// Folders that cannot be listed, and trees deeper than the soft limit on
// descriptors: a listing that fails is reported, never taken as empty.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace {

class Limits : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (UnderWine()) GTEST_SKIP() << "descriptor limits and modes are the POSIX build's";
    if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit here";
    // The snapshot's own walk holds a descriptor per level of the deep tree.
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      setrlimit(RLIMIT_NOFILE, &limit);
    }
  }

  // The program under descriptor limits soft:hard.
  RunResult RunLimited(long soft, long hard, const std::vector<std::string>& args) {
    std::vector<std::string> command = {"/usr/bin/prlimit",
                                        "--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--"};
    for (const std::string& word : ProgramCommand()) command.push_back(word);
    return RunCommand(command, args);
  }
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(undefined_behavior_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

long HardLimit() {
  rlimit limit;
  return getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY
             ? static_cast<long>(limit.rlim_max)
             : 1L << 20;
}

// A chain of levels folders "d" below t, made one level at a time, with a
// frame in each of the last `framed` of them; the frames' paths.
std::vector<std::string> MakeDeepTree(const fs::path& tree, int levels, int framed, const Bytes& frame) {
  std::vector<std::string> frames;
  std::string dir = "t";
  mkdir((tree / "t").c_str(), 0755);
  int fd = open((tree / "t").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 1; i <= levels && fd >= 0; ++i) {
    dir += "/d";
    mkdirat(fd, "d", 0755);
    const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    if (i > levels - framed) {
      frames.push_back(dir + "/f.bmp");
      const int out = openat(fd, "f.bmp", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      EXPECT_EQ(write(out, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      close(out);
    }
  }
  if (fd >= 0) close(fd);
  return frames;
}

struct DepthCase {
  const char* name;
  int levels, framed;
  long soft, hard;  // hard 0: the limit this test runs under
  bool whole;       // every frame split; else a failure reported, status 2
};

TEST_F(Limits, DeeperThanTheDescriptorLimit) {
  const Bytes frame = MakeBmp(2, 2);
  const DepthCase cases[] = {
      // The soft limit is raised to the hard one at start.
      {"UnderTheSoftLimitOnly", 1100, 50, 1024, 0, true},
      // Deeper than the hard limit: the directories nearest the top let go
      // and are held again on the way back up.
      {"DeeperThanAHardLimit", 100, 10, 40, 40, true},
      {"FarDeeperThanAHardLimit", 1100, 50, 12, 12, true},
      // Too few for even one split beside the holds: reported, never 0.
      {"TooFewForASplit", 30, 10, 8, 8, false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long hard = c.hard != 0 ? c.hard : HardLimit();
    if (c.hard == 0 && hard < c.levels + 64) continue;  // this machine's own limit is too low
    // Where every run is slow (FUSE, emulators), the 1,100 levels' own
    // set-up and snapshot go by whole paths at a cost that grows with the
    // depth: ntfs-3g took minutes. The holds are the program's, run in full
    // on the local disks.
    if (c.levels > 1000 && !StressInFull()) continue;
    // A sanitizer's runtime needs descriptors of its own to check and to
    // report: under a limit this small it fails where the program would not.
    if (kSanitized && c.hard != 0 && c.hard < 32) continue;
    fs::remove_all(Path("t"));
    const std::vector<std::string> frames = MakeDeepTree(tree_, c.levels, c.framed, frame);
    Tree expected = Snapshot();
    if (c.whole) {
      for (const std::string& f : frames) AddOutputs(expected, f, frame);
    }
    const RunResult r = RunLimited(c.soft, hard, {"t"});
    if (c.whole) {
      ExpectRun(r, 0, "");
    } else {
      // Which open finds no descriptor left depends on what the caller
      // left open (a source takes two for a moment, its look and its
      // read): the first split fails, and nothing is left of it.
      EXPECT_EQ(r.status, 2) << r.out;
      EXPECT_TRUE(r.out.rfind("\r\nCouldn't create: .\\t\\", 0) == 0 ||
                  r.out.rfind("\r\nCouldn't open: .\\t\\", 0) == 0)
          << r.out;
    }
    ExpectTree(Snapshot(), expected);
  }
}

// One folder of many frames under small limits: the flushes begun as the
// outputs close hold no more descriptors than their budget, so neither
// command fails for want of one that it holds itself, however many frames
// the folder has. Where each flush waits on a disk (ext4, xfs, btrfs on a
// loop device), the budget fills at once.
TEST_F(Limits, AFolderOfManyFramesUnderEachLimit) {
  const Bytes frame = MakeBmp(8, 4);
  struct Case {
    const char* name;
    int frames;
    long limit;
    bool heavy;  // run in full only
  };
  const Case cases[] = {
      {"ThirtyTwo", 600, 32, false},
      {"SixtyFour", 1000, 64, false},
      {"TwoHundredFiftySix", 3000, 256, true},
  };
  struct Command {
    const char* name;
    std::vector<std::string> words;
  };
  const Command commands[] = {{"fieldsplit", ProgramCommand()}, {"fieldsplit-finish", FinishCommand()}};
  for (const Case& c : cases) {
    if (c.heavy && !StressInFull()) continue;
    if (kSanitized && c.limit < 64) continue;
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(c.name) + " " + command.name);
      fs::remove_all(Path("t"));
      char name[32];
      for (int i = 0; i < c.frames; ++i) {
        snprintf(name, sizeof name, "t/f%05d.bmp", i);
        Put(name, frame);
      }
      Tree expected = Snapshot();
      for (int i = 0; i < c.frames; ++i) {
        snprintf(name, sizeof name, "t/f%05d.bmp", i);
        AddOutputs(expected, name, frame);
      }
      std::vector<std::string> limited = {"/usr/bin/prlimit",
                                          "--nofile=" + std::to_string(c.limit) + ":" + std::to_string(c.limit), "--"};
      limited.insert(limited.end(), command.words.begin(), command.words.end());
      const RunResult r = RunCommand(limited, {"t"});
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      ExpectTree(Snapshot(), expected);
    }
  }
}

// A folder let go on the way down and replaced before the walk comes back
// up is never entered again under its name: the holds that fail are
// reported, and the folder put in its place is left as it was.
TEST_F(Limits, FolderLetGoAndReplacedIsNotEnteredAgain) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
  const Bytes frame = MakeBmp(2, 2);
  const std::vector<std::string> frames = MakeDeepTree(tree_, 60, 1, frame);
  Tree expected;
  std::vector<std::string> command = {"/usr/bin/prlimit", "--nofile=40:40", "--"};
  for (const std::string& word : FaultsCommand()) command.push_back(word);
  int pauses = 0;
  // Paused at the deepest frame's open, where the levels nearest the top
  // have let go: the third is moved out of the tree and a look-alike, with
  // a frame and a stray pending file of its own, is put at its name.
  const RunResult r = RunCommand(command, {"t"},
                                 {.environment = {"FIELDSPLIT_PAUSE=open-read:1"}, .whenPaused = [&] {
                                    ++pauses;
                                    fs::rename(Path("t/d/d/d"), Path("moved"));
                                    Put("t/d/d/d/d/d/x.bmp", frame);
                                    // What a pass there would rename.
                                    Put("t/d/d/d/notes.bmp2", "kept");
                                    Put("t/d/d/d/d/d/notes.bmp2", "kept");
                                    expected = Snapshot();
                                  }});
  EXPECT_EQ(pauses, 1);
  // The deepest folder was held all along: its frame is split where the
  // folder now lies.
  AddOutputs(expected, "moved" + frames.back().substr(std::string("t/d/d/d").size()), frame);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find(Diag("Couldn't get attributes of ", "d")), std::string::npos) << r.out;
  ExpectTree(Snapshot(), expected);
}

// The same, with the folder removed and made again until the file system
// hands back its inode (ext4 does at once): its birth time tells it from
// the one let go, and its pass never runs.
TEST_F(Limits, FolderLetGoAndMadeAgainAtItsInodeIsNotEnteredAgain) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
  const Bytes frame = MakeBmp(2, 2);
  MakeDeepTree(tree_, 60, 1, frame);
  struct stat before {};
  ASSERT_EQ(stat(Path("t/d/d/d").c_str(), &before), 0);
  bool reused = false;
  std::vector<std::string> command = {"/usr/bin/prlimit", "--nofile=40:40", "--"};
  for (const std::string& word : FaultsCommand()) command.push_back(word);
  const RunResult r = RunCommand(command, {"t"},
                                 {.environment = {"FIELDSPLIT_PAUSE=open-read:1"}, .whenPaused = [&] {
                                    fs::rename(Path("t/d/d/d/d"), Path("moved"));
                                    for (int i = 0; i < 5000 && !reused; ++i) {
                                      fs::remove(Path("t/d/d/d"));
                                      fs::create_directory(Path("t/d/d/d"));
                                      struct stat now {};
                                      reused = stat(Path("t/d/d/d").c_str(), &now) == 0 &&
                                               now.st_ino == before.st_ino && now.st_dev == before.st_dev;
                                    }
                                    Put("t/d/d/d/notes.bmp2", "kept");
                                  }});
  if (!reused) GTEST_SKIP() << "this file system hands out no inode again so soon";
#ifdef STATX_BTIME
  struct statx birth {};
  if (statx(AT_FDCWD, Path("t/d/d/d").c_str(), 0, STATX_BTIME, &birth) != 0 ||
      (birth.stx_mask & STATX_BTIME) == 0) {
    GTEST_SKIP() << "this file system keeps no birth time: device and inode decide alone";
  }
#endif
  EXPECT_EQ(r.status, 2) << r.out;
  const Tree got = Snapshot();
  EXPECT_EQ(got.count("t/d/d/d/notes.bmp2"), 1u) << r.out;
  EXPECT_EQ(got.count("t/d/d/d/notes.bmp"), 0u) << r.out;
}

// A folder that may be entered but not listed (mode 0311), as an ordinary
// user: reported, and the walk ends there, never as if it were empty.
TEST_F(Limits, FolderThatCannotBeListed) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  if (!FileSystemKeepsModes()) GTEST_SKIP() << "no modes here";
  const Bytes frame = MakeBmp(2, 2);
  Put("top/a/f.bmp", frame);
  Put("top/shut/g.bmp", frame);
  Put("top/z/h.bmp", frame);
  for (const char* dir : {"", "top", "top/a", "top/shut", "top/z"}) {
    fs::permissions(Path(dir), fs::perms::all);
  }
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(Path("top/shut"), static_cast<fs::perms>(0311));
  // A share that lists for its server's own user (SMB as root, with noperm)
  // keeps the mode but does not close the folder.
  const RunResult probe = RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      "--", "/bin/ls", "-a"}, {Path("top/shut").string()});
  if (probe.status == 0) {
    fs::permissions(Path("top/shut"), fs::perms::owner_all);
    GTEST_SKIP() << "a folder of mode 0311 still lists for another user here";
  }
  // A share that lets no other user in at all (sshfs) shows nothing of it.
  const RunResult open = RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                     "--", "/bin/ls", "-a"}, {Path("top").string()});
  if (open.status != 0) {
    fs::permissions(Path("top/shut"), fs::perms::owner_all);
    GTEST_SKIP() << "another user cannot list even the tree here";
  }
  Tree expected = Snapshot();
  AddOutputs(expected, "top/a/f.bmp", frame);
  std::vector<std::string> command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", "--"};
  for (const std::string& word : ProgramCommand()) command.push_back(word);
  const RunResult r = RunCommand(command, {"top"});
  ExpectRun(r, 2, Diag("Couldn't get attributes of ", "shut"));
  fs::permissions(Path("top/shut"), fs::perms::owner_all);
  ExpectTree(Snapshot(), expected);
}

}  // namespace
