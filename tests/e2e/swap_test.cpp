// A folder swapped for a link while the walk works in it: stopped at an exact
// call (the fault build's pause), the tree is changed, and the run goes on.
// Nothing is ever read, created or renamed where the link leads.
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

}  // namespace
