// Large, deep, odd and contended trees.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <optional>

#include "tests/e2e/harness.h"

namespace {

using Stress = E2E;

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every ending a descriptor could outlive is one of the fault cases, which
// check each run's descriptors on every platform; this adds only that none
// accumulate over thousands of frames, which the platform layer's own code
// decides alike everywhere.
TEST_F(Stress, ThousandsOfBitmapsLeaveNoDescriptorOpen) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the descriptor report is of the POSIX layer";
  if (!StressInFull()) GTEST_SKIP() << "natively only: the fault cases check descriptors here";
  constexpr int kDirs = 30;
  constexpr int kPerDir = 100;
  const Bytes frame = MakeBmp(2, 2);
  for (int d = 0; d < kDirs; ++d) {
    for (int f = 0; f < kPerDir; ++f) {
      Put("t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bmp", frame);
    }
  }
  // d9 is walked last. Three of its final names are taken, so those renames
  // fail while the pass goes on, and its last entry is no bitmap.
  for (const char* taken : {"t/d9/f7.even.bmp", "t/d9/f8.even.bmp", "t/d9/f9.even.bmp"}) {
    MakeDir(taken);
  }
  Put("t/d9/zz.bmp", std::string("not a bitmap"));
  const fs::path fds = root_ / "fds.log";
  const RunResult r =
      RunCommand(FaultsCommand(), {"t"}, {.environment = {"FIELDSPLIT_FD_REPORT=" + fds.string()}});
  EXPECT_EQ(r.status, 2);
  std::ifstream in(fds);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "none\n");
  int finals = 0;
  int pending = 0;
  for (const auto& [name, node] : Snapshot()) {
    finals += EndsWith(name, ".even.bmp") && node.kind == 'f';
    pending += EndsWith(name, ".bmp2");
  }
  EXPECT_EQ(finals, kDirs * kPerDir - 3);
  EXPECT_EQ(pending, 3);
}

TEST_F(Stress, DeepTree) {
  std::string dir = "t";
  for (int i = 0; i < DeepTreeLevels(); ++i) dir += "/d";
  const Bytes frame = MakeBmp(3, 3);
  Put(dir + "/f.bmp", frame);
  Put("t/top.bmp", frame);
  Tree expected = Snapshot();
  AddOutputs(expected, dir + "/f.bmp", frame);
  AddOutputs(expected, "t/top.bmp", frame);
  ExpectRun(Run({"t"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

// Makes a chain of directories whose path outgrows PATH_MAX, one level at a
// time, with the frame at its bottom.
void MakeLongChain(const fs::path& start, const std::string& name, int levels, const Bytes& frame) {
  int fd = open(start.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels; ++i) {
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  const int out = openat(fd, "f.bmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(write(out, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  close(out);
  close(fd);
}

// The bytes of a file at the bottom of such a chain; empty when it is missing.
std::string ReadAtBottom(const fs::path& start, const std::string& name, int levels,
                         const char* file) {
  int fd = open(start.c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < levels && fd >= 0; ++i) {
    int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    close(fd);
    fd = next;
  }
  std::string bytes;
  const int in = fd < 0 ? -1 : openat(fd, file, O_RDONLY);
  char buffer[4096];
  for (ssize_t n; in >= 0 && (n = read(in, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  if (in >= 0) close(in);
  if (fd >= 0) close(fd);
  return bytes;
}

// Removes a chain that ordinary paths cannot reach.
void RemoveAt(int parent, const char* name) {
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    unlinkat(parent, name, 0);
    return;
  }
  for (;;) {
    DIR* d = fdopendir(dup(fd));
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    closedir(d);
    if (names.empty()) break;
    for (const auto& n : names) RemoveAt(fd, n.c_str());
  }
  close(fd);
  unlinkat(parent, name, AT_REMOVEDIR);
}

TEST_F(Stress, PathPastTheSystemLimit) {
  // Each level adds 201 characters. The POSIX build reaches every entry
  // through the directory it holds, so no path it builds is handed to the
  // system whole, and the bottom of the chain is split like any frame. The
  // Windows build goes by name: past the limit, the attribute query of the
  // first entry that no path can name fails, and that is reported.
  if (!FileSystemHoldsPathsPastTheLimit()) GTEST_SKIP() << "no path past PATH_MAX here";
  const std::string name(200, 'n');
  const Bytes frame = MakeBmp(2, 2);
  Put("t/a.bmp", frame);
  const int levels = PATH_MAX / 201 + 2;
  MakeLongChain(Path("t"), name, levels, frame);
  const bool byName = UnderWine();
  ExpectRun(Run({"t"}), byName ? 2 : 0, byName ? Diag("Couldn't get attributes of ", name) : "");
  EXPECT_TRUE(fs::exists(Path("t/a.even.bmp")));  // the passes above a failure still run
  EXPECT_TRUE(fs::exists(Path("t/a.odd.bmp")));
  if (!byName) {
    EXPECT_EQ(ReadAtBottom(Path("t"), name, levels, "f.even.bmp"), AsString(ExpectedEven(frame)));
    EXPECT_EQ(ReadAtBottom(Path("t"), name, levels, "f.odd.bmp"), AsString(ExpectedOdd(frame)));
  }
  int top = open(Path("t").c_str(), O_RDONLY | O_DIRECTORY);
  RemoveAt(top, name.c_str());
  close(top);
}

TEST_F(Stress, OddNames) {
  const Bytes frame = MakeBmp(2, 2);
  Tree expected;
  for (const char* name : {"with space.bmp", "\xC3\xA9t\xC3\xA9.bmp", ".dot.bmp", "..two.bmp",
                           " lead.bmp"}) {
    Put(std::string("t/") + name, frame);
    AddOutputs(expected, std::string("t/") + name, frame);
  }
  Put("t/.hidden dir/x.bmp", frame);
  AddOutputs(expected, "t/.hidden dir/x.bmp", frame);
  // No path of the program can name it, so it is never listed.
  Put("t/back\\slash.bmp", frame);
  for (const auto& [name, node] : Snapshot()) expected[name] = node;
  ExpectRun(Run({"t"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

// The content a name must hold, derived from the sources: "x.even.bmp" and
// "x.even.bmp2" hold the even rows of "x.bmp", and so on down.
std::optional<Bytes> Derived(const std::map<std::string, Bytes>& sources, const std::string& name) {
  auto it = sources.find(name);
  if (it != sources.end()) return it->second;
  for (const char* field : {".even", ".odd"}) {
    for (const char* ending : {".bmp", ".bmp2"}) {
      const std::string tail = std::string(field) + ending;
      if (!EndsWith(name, tail)) continue;
      const auto source = Derived(sources, name.substr(0, name.size() - tail.size()) + ".bmp");
      if (!source || GetLE(*source, 22, 4) < 2) return std::nullopt;
      return std::string(field) == ".even" ? ExpectedEven(*source) : ExpectedOdd(*source);
    }
  }
  return std::nullopt;
}

// Two runs of the program over t at once, from the tree: their exit
// statuses (-1 for one that did not exit) and all that they printed.
struct TwoRuns {
  int status[2];
  std::string said;
};
TwoRuns RunTwoAtOnce(const fs::path& root, const fs::path& tree) {
  const std::vector<std::string> command = ProgramCommand();
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = fork();
    if (pids[i] == 0) {
      const std::string out = (root / ("out" + std::to_string(i))).string();
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || chdir(tree.c_str()) != 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<std::string> words = command;
      words.push_back("t");
      ExecWords(words);
    }
  }
  TwoRuns runs{};
  for (int i = 0; i < 2; ++i) {
    int status = 0;
    waitpid(pids[i], &status, 0);
    runs.status[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(root / ("out" + std::to_string(i)), std::ios::binary);
    runs.said += std::string(std::istreambuf_iterator<char>(in), {});
  }
  return runs;
}

TEST_F(Stress, TwoRunsAtOnce) {
  std::map<std::string, Bytes> sources;
  for (int d = 0; d < 3; ++d) {
    for (int f = 0; f < 100; ++f) {
      sources["t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bmp"] =
          MakeBmp(1 + f % 7, 2 + f % 5, static_cast<unsigned>(d * 100 + f));
    }
  }
  const int rounds = StressTrials(8, 2);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove_all(Path("t"));
    for (const auto& [path, bytes] : sources) Put(path, bytes);

    const TwoRuns runs = RunTwoAtOnce(root_, tree_);
    const std::string& said = runs.said;
    for (const int status : runs.status) EXPECT_TRUE(status == 0 || status == 2) << status;
    for (const auto& [name, node] : Snapshot()) {
      if (node.kind == 'd') continue;
      const auto want = Derived(sources, name);
      ASSERT_TRUE(want.has_value()) << "a name outside the outputs: " << name;
      if (node.bytes == AsString(*want)) continue;
      // Only a write or read failure that a line reported may leave a short file.
      std::string pending = name;
      if (!EndsWith(pending, "2")) pending += "2";
      std::string reported = pending;
      for (char& c : reported) c = c == '/' ? '\\' : c;
      EXPECT_NE(said.find(reported), std::string::npos)
          << name << " differs from what its source gives, and no line said so";
    }
  }
}

// Two runs at once over one folder of cheap frames, as two clients of one
// share run: whichever takes a frame up first, neither loses the other's
// output. An output is held from its creation to its final name, so a
// frame has both its outputs (at their final or pending names) or neither
// (no run got as far as to keep them), never only one; and a run that ends
// with status 0 leaves every frame both its whole final outputs.
TEST_F(Stress, TwoRunsAtOnceOnOneFolderLoseNothing) {
  constexpr int kFrames = 30;
  std::map<std::string, Bytes> sources;
  for (int f = 0; f < kFrames; ++f) {
    sources["t/f" + std::to_string(f) + ".bmp"] = MakeBmp(2 + f % 3, 2 + f % 4, static_cast<unsigned>(f));
  }
  const int trials = StressTrials(40, 8);
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove_all(Path("t"));
    for (const auto& [path, bytes] : sources) Put(path, bytes);
    const TwoRuns runs = RunTwoAtOnce(root_, tree_);
    for (const int status : runs.status) ASSERT_TRUE(status == 0 || status == 2) << status << runs.said;
    const bool oneEndedWell = runs.status[0] == 0 || runs.status[1] == 0;
    const Tree tree = Snapshot();
    const auto holds = [&tree](const std::string& name, const Bytes& bytes) {
      const auto it = tree.find(name);
      return it != tree.end() && it->second.kind == 'f' && it->second.bytes == AsString(bytes);
    };
    for (const auto& [path, bytes] : sources) {
      const std::string stem = path.substr(0, path.size() - 4);
      bool present[2];
      int field = 0;
      for (const char* ending : {".even.bmp", ".odd.bmp"}) {
        const Bytes want = field == 0 ? ExpectedEven(bytes) : ExpectedOdd(bytes);
        const bool final = holds(stem + ending, want);
        present[field++] = final || tree.count(stem + ending + "2") != 0;
        EXPECT_TRUE(final || !oneEndedWell) << stem + ending << " missing beside a status 0\n" << runs.said;
      }
      EXPECT_EQ(present[0], present[1]) << stem << ": one output of the pair lost\n" << runs.said;
    }
  }
}

}  // namespace

namespace {

// While the run goes on, another process keeps changing the tree: adds and
// removes a frame, renames one, and swaps a folder for a link to a folder
// outside the tree for half a millisecond at a time. Whatever the timing,
// nothing outside the tree is read, written or renamed, and no source
// changes.
TEST_F(Stress, ChurnNeverReachesOutsideTheTree) {
  if (UnderWine()) GTEST_SKIP() << "under Wine, Linux programs may move what Windows holds";
  if (!FileSystemReadsLinksUpward()) GTEST_SKIP() << "no links to directories here";
  std::map<std::string, Bytes> sources;
  for (int d = 0; d < 6; ++d) {
    for (int f = 0; f < 40; ++f) {
      sources["t/d" + std::to_string(d) + "/f" + std::to_string(f) + ".bmp"] =
          MakeBmp(1 + f % 5, 2 + f % 3, static_cast<unsigned>(d * 40 + f));
    }
  }
  const Bytes extra = MakeBmp(2, 2, 999);
  sources["t/d1/extra.bmp"] = extra;
  sources["t/d2/moving.bmp"] = sources["t/d2/f0.bmp"];
  sources["t/d2/moved.bmp"] = sources["t/d2/f0.bmp"];
  Put("out/keep.bmp", MakeBmp(2, 2, 7));
  const Tree outside = {{"out", Node{'d', ""}}, {"out/keep.bmp", File(MakeBmp(2, 2, 7))}};

  const int trials = StressTrials(20, 4);
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove_all(Path("t"));
    for (const auto& [path, bytes] : sources) {
      if (path != "t/d1/extra.bmp" && path != "t/d2/moved.bmp") Put(path, bytes);
    }
    const pid_t churn = fork();
    if (churn == 0) {
      if (chdir(tree_.c_str()) != 0) _exit(1);
      for (unsigned i = 0;; ++i) {
        if (rename("t/d3", "t/d3.away") == 0) {
          const bool linked = symlink("../out", "t/d3") == 0;
          usleep(500);
          if (linked) unlink("t/d3");
          rename("t/d3.away", "t/d3");
        }
        if (i % 2 == 0) {
          // Whole or not at all: the churner may be killed at any point.
          const int fd = open("extra.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
          if (fd >= 0) {
            if (write(fd, extra.data(), extra.size()) < 0) _exit(1);
            close(fd);
            rename("extra.tmp", "t/d1/extra.bmp");
          }
        } else {
          unlink("t/d1/extra.bmp");
        }
        if (rename("t/d2/moving.bmp", "t/d2/moved.bmp") != 0) rename("t/d2/moved.bmp", "t/d2/moving.bmp");
        usleep(200);
      }
    }
    const RunResult r = Run({"t"});
    kill(churn, SIGKILL);
    waitpid(churn, nullptr, 0);
    // The churner may have been stopped halfway through a swap.
    if (fs::is_symlink(Path("t/d3"))) fs::remove(Path("t/d3"));
    if (fs::exists(Path("t/d3.away"))) fs::rename(Path("t/d3.away"), Path("t/d3"));

    EXPECT_TRUE(r.status == 0 || r.status == 2) << "status " << r.status;
    Tree all = Snapshot();
    Tree outsideNow;
    for (const auto& [name, node] : all) {
      if (name == "out" || name.rfind("out/", 0) == 0) {
        outsideNow[name] = node;
        continue;
      }
      if (node.kind == 'd' || name.rfind("t/", 0) != 0) continue;
      const auto want = Derived(sources, name);
      ASSERT_TRUE(want.has_value()) << "a name outside the outputs: " << name;
      // An output may be short where a frame vanished under its split; a
      // source never changes.
      if (sources.count(name) == 1) {
        EXPECT_EQ(node.bytes, AsString(*want)) << "source changed: " << name;
      }
    }
    ExpectTree(outsideNow, outside);
  }
}

}  // namespace
