// A folder swapped for a link while the walk works in it: stopped at an exact
// call (the fault build's pause), the tree is changed, and the run goes on.
// Nothing is ever read, created or renamed where the link leads.
#include <sys/stat.h>

#include "tests/e2e/harness.h"

namespace {

class Swap : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
    if (!FileSystemReadsLinksUpward()) GTEST_SKIP() << "no links to directories here";
    Put("top/f/a.bmp", a_);
    Put("top/f/b.bmp", b_);
    // Where the link leads: a folder outside the walked tree, with a frame
    // of its own that must never be read, split or renamed.
    Put("out/b.bmp", outside_);
    Put("out/a.even.bmp2", outside_);
  }

  RunResult RunPausedAt(const std::string& call, const std::function<void()>& change) {
    return RunCommand(FaultsCommand(), {"top", "-v"},
                      {.environment = {"FIELDSPLIT_PAUSE=" + call}, .whenPaused = change});
  }

  // The folder moves away inside the tree, and a link to outside takes its name.
  void MoveAndLink() {
    fs::rename(Path("top/f"), Path("top/moved"));
    fs::create_directory_symlink("../out", Path("top/f"));
  }

  const Bytes a_ = MakeBmp(2, 4, 1);
  const Bytes b_ = MakeBmp(3, 3, 2);
  const Bytes outside_ = MakeBmp(2, 2, 9);
};

struct SwapCase {
  const char* name;
  const char* pause;   // the call the swap comes just before
  bool removed;        // the folder is removed rather than moved
  int status;
  std::vector<std::pair<const char*, const char*>> after;  // lines after "Searching .\top"
  bool split;          // both frames split in the moved folder
};

// Holds: 1 the current directory, 2 top, 3 top/f. Output creates: 1 and 2
// a's, 3 and 4 b's. Source opens: 1 a, 2 b. Renames: 1 a's even output.
const SwapCase kSwaps[] = {
    {"BeforeTheFolderIsEntered", "hold:3", false, 2, {{"Couldn't get attributes of ", "f"}}, false},
    {"BeforeAnOutputIsCreated", "open-write:1", false, 0, {}, true},
    {"BeforeASourceIsOpened", "open-read:2", false, 0, {}, true},
    {"BeforeThePassRenames", "rename:1", false, 0, {}, true},
    {"RemovedBeforeAnOutputIsCreated", "open-write:1", true, 2,
     {{"Searching ", ".\\top\\f"}, {"Splitting: ", "a.bmp"},
      {"Couldn't create: ", ".\\top\\f\\a.even.bmp2"}}, false},
};

class SwapRows : public Swap, public testing::WithParamInterface<SwapCase> {};

TEST_P(SwapRows, NothingOutsideTheTree) {
  const SwapCase& c = GetParam();
  if (c.removed && !FileSystemRemovesFoldersOfOpenFiles()) {
    GTEST_SKIP() << "a folder whose file is open cannot be removed here";
  }
  const Tree outside = [&] {
    Tree all = Snapshot();
    Tree only;
    for (const auto& [name, node] : all) {
      if (name.rfind("out", 0) == 0) only[name] = node;
    }
    return only;
  }();
  int pauses = 0;
  const RunResult r = RunPausedAt(c.pause, [&] {
    ++pauses;
    if (c.removed) {
      fs::remove_all(Path("top/f"));
      fs::create_directory_symlink("../out", Path("top/f"));
    } else {
      MoveAndLink();
    }
  });
  EXPECT_EQ(pauses, 1);

  std::string out = Diag("Searching ", ".\\top");
  if (!c.removed && c.status == 0) {
    out += Diag("Searching ", ".\\top\\f") + Diag("Splitting: ", "a.bmp") + Diag("Splitting: ", "b.bmp");
  }
  for (const auto& [message, subject] : c.after) out += Diag(message, subject);
  ExpectRun(r, c.status, out);

  Tree expected = outside;
  expected["top/f"] = Node{'l', "../out"};
  if (!c.removed) {
    expected["top/moved"] = Node{'d', ""};
    expected["top/moved/a.bmp"] = File(a_);
    expected["top/moved/b.bmp"] = File(b_);
    if (c.split) {
      AddOutputs(expected, "top/moved/a.bmp", a_);
      AddOutputs(expected, "top/moved/b.bmp", b_);
    }
  }
  expected["top"] = Node{'d', ""};
  expected["out"] = Node{'d', ""};
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwapRows, testing::ValuesIn(kSwaps),
                         [](const testing::TestParamInfo<SwapCase>& i) {
                           return std::string(i.param.name);
                         });

// A removed folder's inode number is handed out again (ext4 does so at once),
// so a folder made outside the tree can carry the identity of one the run
// listed. Put behind a link that takes the place of the folder above it, it
// passes any identity check that reaches it by its whole path: the folder is
// reached from the nearest one held, one name at a time, and never there.
struct ReuseCase {
  const char* name;
  bool finish;        // the finish command, else the program
  const char* pause;  // the hold of top/p/d after its listing was read
  int status;
  std::vector<std::pair<const char*, const char*>> diags;  // the program's lines
  std::vector<std::string> lines;                          // the finish's
};

// Holds of the program: 1 the current directory, 2 top, 3 top/p, 4 top/p/d.
// Of the finish with -j 1: 1 the DIR given, 2 its look, 3 the look at p,
// 4 the look at p/d, 5 b.bmp's task.
const ReuseCase kReuses[] = {
    {"Program", false, "hold:4", 2, {{"Couldn't get attributes of ", "d"}}, {}},
    {"Finish", true, "hold:5", 2, {},
     {"fieldsplit-finish: not complete: top/p/d/b.bmp: its folder is no longer the one listed, or "
      "can no longer be entered: nothing was done there\n",
      "fieldsplit-finish: not complete: top/p/d/c.bmp: its folder is no longer the one listed, or "
      "can no longer be entered: nothing was done there\n",
      "fieldsplit-finish: 0 split now, 0 renamed, 0 complete before, 2 still failing\n"}},
};

class ReuseRows : public Swap, public testing::WithParamInterface<ReuseCase> {};

TEST_P(ReuseRows, AFolderOutsideWithTheListedIdentityIsNeverReached) {
  const ReuseCase& c = GetParam();
  if (c.finish && FinishFaultsCommand().empty()) GTEST_SKIP() << "no fault build of the finish";
  const std::vector<std::string> command = c.finish ? FinishFaultsCommand() : FaultsCommand();
  const std::vector<std::string> args =
      c.finish ? std::vector<std::string>{"-j", "1", "top"} : std::vector<std::string>{"top"};
  std::string out = Lines(c.lines);
  for (const auto& [message, subject] : c.diags) out += Diag(message, subject);
  // A trial whose freed number went elsewhere proves nothing: a few more.
  for (int trial = 0; trial < 4; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    fs::remove_all(Path("top"));
    fs::remove_all(Path("out"));
    Put("top/p/d/b.bmp", a_);
    Put("top/p/d/c.bmp", b_);
    MakeDir("out");
    struct stat st {};
    ASSERT_EQ(stat(Path("top/p/d").c_str(), &st), 0);
    const ino_t listed = st.st_ino;
    bool reused = false;
    Tree outside;
    const auto attack = [&] {
      fs::remove_all(Path("top/p"));
      // The folder that gets the freed number, among a few new ones.
      for (int i = 0; i < 16 && !reused; ++i) {
        const fs::path candidate = Path("out/c" + std::to_string(i));
        fs::create_directory(candidate);
        reused = stat(candidate.c_str(), &st) == 0 && st.st_ino == listed;
        if (reused) {
          fs::create_directory(Path("out/p"));
          fs::rename(candidate, Path("out/p/d"));
        }
      }
      if (!reused) return;
      // The bait: frames a run that reached the folder would split.
      Put("out/p/d/b.bmp", outside_);
      Put("out/p/d/c.bmp", outside_);
      fs::create_directory_symlink("../out/p", Path("top/p"));
      for (const auto& [name, node] : Snapshot()) {
        if (name.rfind("out", 0) == 0) outside[name] = node;
      }
    };
    int pauses = 0;
    const RunResult r = RunCommand(command, args, {.environment = {std::string("FIELDSPLIT_PAUSE=") + c.pause},
                                                   .whenPaused = [&] {
                                                     ++pauses;
                                                     attack();
                                                   }});
    ASSERT_EQ(pauses, 1);
    if (!reused) continue;
    ExpectRun(r, c.status, out);
    Tree now;
    for (const auto& [name, node] : Snapshot()) {
      if (name.rfind("out", 0) == 0) now[name] = node;
    }
    ExpectTree(now, outside);
    return;
  }
  GTEST_SKIP() << "this file system handed the folder's number to no new folder";
}

INSTANTIATE_TEST_SUITE_P(Swaps, ReuseRows, testing::ValuesIn(kReuses),
                         [](const testing::TestParamInfo<ReuseCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
