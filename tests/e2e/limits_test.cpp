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
  bool whole;       // every frame split; else one failure line, status 2
};

TEST_F(Limits, DeeperThanTheDescriptorLimit) {
  const Bytes frame = MakeBmp(2, 2);
  const DepthCase cases[] = {
      // The soft limit is raised to the hard one at start.
      {"UnderTheSoftLimitOnly", 1100, 50, 1024, 0, true},
      // Too few descriptors for the depth: a hold that fails is reported.
      {"UnderAHardLimitTooLow", 100, 10, 40, 40, false},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.name);
    const long hard = c.hard != 0 ? c.hard : HardLimit();
    if (hard < c.levels + 64) continue;  // this machine's own limit is too low
    // Where every run is slow (FUSE, emulators), the 1,100 levels' own
    // set-up and snapshot go by whole paths at a cost that grows with the
    // depth: ntfs-3g took minutes. The holds are the program's, run in full
    // on the local disks.
    if (c.levels > 1000 && !StressInFull()) continue;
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
      ExpectRun(r, 2, Diag("Couldn't get attributes of ", "d"));
    }
    ExpectTree(Snapshot(), expected);
  }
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
