// The README's ways to split a big tree on several cores: one run per
// subdirectory, each confined to it by a pattern, and one run of its own for
// the frames at the top.
#include <string>

#include "tests/e2e/harness.h"

namespace {

struct Recipe {
  const char* name;
  const char* tool;   // what must be installed for it
  const char* line;   // PROGRAM stands for the program's command
};

class LargeTrees : public E2E, public testing::WithParamInterface<Recipe> {};

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

TEST_P(LargeTrees, ParallelRunsNeverRace) {
  const Recipe& recipe = GetParam();
  const std::string probe = std::string("command -v ") + recipe.tool + " >/dev/null";
  if (std::system(probe.c_str()) != 0) GTEST_SKIP() << recipe.tool << " is not installed";

  Tree expected;
  auto frame = [&](const std::string& path, int width, int height, unsigned seed) {
    const Bytes bytes = MakeBmp(width, height, seed);
    Put(path, bytes);
    AddOutputs(expected, path, bytes);
  };
  for (int d = 0; d < 8; ++d) {
    const std::string dir = "shots/take" + std::to_string(d);
    for (int f = 0; f < 4; ++f) frame(dir + "/f" + std::to_string(f) + ".bmp", 2 + f, 2 + d, d * 10 + f);
    frame(dir + "/night/g.bmp", 3, 4, 100 + d);
  }
  frame("shots/top0.bmp", 4, 4, 200);
  frame("shots/top1.bmp", 5, 3, 201);
  // Pending files in the parent: every run whose pass covered shots/ would
  // race for them.
  const Bytes old = MakeBmp(3, 3, 300);
  Put("shots/old.even.bmp2", ExpectedEven(old));
  Put("shots/old.odd.bmp2", ExpectedOdd(old));
  for (const auto& [name, node] : Snapshot()) {
    if (name.ends_with(".bmp2")) {
      expected[name.substr(0, name.size() - 1)] = node;
    } else {
      expected[name] = node;
    }
  }

  std::string program;
  for (const std::string& w : ProgramCommand()) program += " '" + w + "'";
  ExpectRun(RunCommand({"sh", "-c", Replace(recipe.line, " PROGRAM", program)}, {}), 0, "");
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Recipes, LargeTrees,
    testing::Values(
        Recipe{"Xargs", "xargs",
               "find shots -mindepth 1 -maxdepth 1 -type d -print0 |"
               " xargs -0 -P 4 -I{} PROGRAM '{}/*' && PROGRAM 'shots/*.bmp'"},
        Recipe{"GnuParallel", "parallel",
               "find shots -mindepth 1 -maxdepth 1 -type d -print0 |"
               " parallel -0 -j 4 -q PROGRAM '{}/*' && PROGRAM 'shots/*.bmp'"}),
    [](const testing::TestParamInfo<Recipe>& i) { return std::string(i.param.name); });

}  // namespace
