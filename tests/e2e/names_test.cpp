// How names are listed, matched and printed, where the builds' platforms
// differ (see platform_conditions.h).
#include "tests/e2e/harness.h"

namespace {

using Names = E2E;

TEST_F(Names, ListingOrder) {
  const std::vector<std::string> names = {"c.bmp", "B.BMP", "a.bmp", "Zed.bmp"};
  const Bytes frame = MakeBmp(2, 2);
  Tree expected;
  for (const std::string& name : names) {
    Put(name, frame);
    AddOutputs(expected, name, frame);
  }
  for (const auto& [name, node] : Snapshot()) expected[name] = node;
  std::string out;
  for (const std::string& name : ListingOrder(names)) out += Diag("Splitting: ", name);
  ExpectRun(Run({"*.bmp", "-v"}), 0, out);
  ExpectTree(Snapshot(), expected);
}

TEST_F(Names, LetterCaseBeyondAscii) {
  // This file is UTF-8, so these names are the bytes the file system holds.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"été.bmp", "ÉTÉ"}, {"кадр.bmp", "КАДР"}, {"ａｂ.bmp", "ＡＢ"}};
  const Bytes frame = MakeBmp(2, 2);
  for (const auto& [name, given] : cases) {
    SCOPED_TRACE(given);
    Put(given + "-case/" + name, frame);
    Tree expected = Snapshot();
    std::string out;
    if (FoldsBeyondAscii()) {
      AddOutputs(expected, given + "-case/" + name, frame);
      out = Diag("Splitting: ", name);
    }
    ExpectRun(Run({given, "-v"}, {.directory = given + "-case"}), 0, out);
    ExpectTree(Snapshot(), expected);
  }
}

// Names beyond ASCII, in every script: walked, split, given on the command
// line and printed as the bytes the file system holds, by both builds (the
// Windows one runs with UTF-8 as its code page). Each folder holds one entry,
// so that the order of a listing is the same on every platform.
struct ScriptCase {
  const char* name;
  std::vector<std::string> frames;  // put in the tree
  std::vector<std::string> split;   // of those, the ones the run splits
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> lines;  // message, subject
};

const ScriptCase kScriptCases[] = {
    {"Accented", {"dété/été.bmp"}, {"dété/été.bmp"}, {"d*", "-v"},
     {{"Searching ", ".\\dété"}, {"Splitting: ", "été.bmp"}}},
    {"Cyrillic", {"Москва/кадр.bmp"}, {"Москва/кадр.bmp"}, {"*", "-v"},
     {{"Searching ", ".\\Москва"}, {"Splitting: ", "кадр.bmp"}}},
    {"Japanese", {"日本語/フレーム.bmp"}, {"日本語/フレーム.bmp"}, {"*", "-v"},
     {{"Searching ", ".\\日本語"}, {"Splitting: ", "フレーム.bmp"}}},
    // Four bytes in UTF-8, two units in UTF-16.
    {"BeyondTheBasicPlane", {"🎞/🎞.bmp"}, {"🎞/🎞.bmp"}, {"*", "-v"},
     {{"Searching ", ".\\🎞"}, {"Splitting: ", "🎞.bmp"}}},
    {"Nested", {"Москва/日本語/café.bmp"}, {"Москва/日本語/café.bmp"}, {"*", "-v"},
     {{"Searching ", ".\\Москва"},
      {"Searching ", ".\\Москва\\日本語"},
      {"Splitting: ", "café.bmp"}}},
    {"FolderGiven", {"Москва/кадр.bmp", "日本語/フレーム.bmp"}, {"Москва/кадр.bmp"},
     {"Москва", "-v"},
     {{"Searching ", ".\\Москва"}, {"Splitting: ", "кадр.bmp"}}},
    // Found on the retry with ".bmp".
    {"FrameGivenWithoutSuffix", {"日本語/フレーム.bmp"}, {"日本語/フレーム.bmp"},
     {"日本語\\フレーム", "-v"},
     {{"Splitting: ", "フレーム.bmp"}}},
    // A question mark stands for one letter, whatever its length in UTF-8.
    {"QuestionMarkForALetter", {"日本語/フレーム.bmp"}, {"日本語/フレーム.bmp"},
     {"日本語\\フ?ーム", "-v"},
     {{"Splitting: ", "フレーム.bmp"}}},
    // The ASCII letters of the suffix fold right behind multi-byte characters.
    {"SuffixInCapitals", {"Москва/кадр.BMP"}, {"Москва/кадр.BMP"}, {"Москва\\кадр.bmp", "-v"},
     {{"Splitting: ", "кадр.BMP"}}},
};

class Scripts : public E2E, public testing::WithParamInterface<ScriptCase> {};

TEST_P(Scripts, WalkedSplitAndPrintedAsHeld) {
  const ScriptCase& c = GetParam();
  const Bytes frame = MakeBmp(2, 2);
  for (const std::string& path : c.frames) Put(path, frame);
  Tree expected = Snapshot();
  for (const std::string& path : c.split) AddOutputs(expected, path, frame);
  std::string out;
  for (const auto& [message, subject] : c.lines) out += Diag(message, subject);
  ExpectRun(Run(c.args), 0, out);
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Names, Scripts, testing::ValuesIn(kScriptCases),
                         [](const testing::TestParamInfo<ScriptCase>& i) {
                           return std::string(i.param.name);
                         });

// The finish over a folder named in Cyrillic, given on its command line: it
// splits the frames of every script and names the one it cannot by its path.
TEST_F(Names, FinishedInEveryScript) {
  const Bytes frame = MakeBmp(2, 2);
  const std::vector<std::string> frames = {"Москва/кадр.bmp", "Москва/日本語/フレーム.bmp",
                                           "Москва/été.bmp"};
  for (const std::string& path : frames) Put(path, frame);
  Put("Москва/плохой.bmp", std::string("BM not a bitmap"));
  Tree expected = Snapshot();
  for (const std::string& path : frames) AddOutputs(expected, path, frame);
  const std::string bad = "Москва/плохой.bmp";
  const std::string lines =
      "fieldsplit-finish: not complete: " + bad +
      ": it is 15 bytes long, shorter than a BMP header (54): it is cut short; copy it again whole\n"
      "fieldsplit-finish: 3 split now, 0 renamed, 0 complete before, 1 still failing\n";
  ExpectRun(RunCommand(FinishCommand(), {"-j", "1", "Москва"}), 2, ConsoleText(lines));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Names, DirectoryOfThreeDots) {
  const Bytes frame = MakeBmp(2, 2);
  Put(".../x.bmp", frame);
  Tree expected = Snapshot();
  std::string out;
  if (ListsThreeDots()) {
    AddOutputs(expected, ".../x.bmp", frame);
    out = Diag("Searching ", ".\\...") + Diag("Splitting: ", "x.bmp");
  }
  ExpectRun(Run({"*", "-v"}), 0, out);
  ExpectTree(Snapshot(), expected);
}

// Sources whose names differ only in the letter case of ".bmp" share their
// outputs: the later split empties and rewrites them, in every run, however
// soon after the earlier one's close it comes.
TEST_F(Names, SourcesSharingOutputNames) {
  if (FileSystemFoldsCase()) GTEST_SKIP() << "names that differ in letter case are one name here";
  struct Case {
    const char* what;
    std::vector<std::string> names;  // in byte order, which Wine keeps among names equal but for case
    std::vector<Bytes> frames;  // one per name
  };
  const std::vector<Case> cases = {
      {"larger-later", {"frame.BMP", "frame.bmp"}, {MakeBmp(2, 2, 1), MakeBmp(5, 6, 2)}},
      {"smaller-later", {"frame.BMP", "frame.bmp"}, {MakeBmp(5, 6, 3), MakeBmp(2, 2, 4)}},
      {"same-size", {"frame.BMP", "frame.bmp"}, {MakeBmp(3, 4, 5), MakeBmp(3, 4, 6)}},
      {"three", {"f.BMP", "f.Bmp", "f.bmp"}, {MakeBmp(4, 4, 7), MakeBmp(2, 3, 8), MakeBmp(3, 2, 9)}},
  };
  constexpr int kRuns = 5;
  for (const Case& c : cases) {
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE(std::string(c.what) + " run " + std::to_string(run));
      const std::string folder = std::string(c.what) + "-" + std::to_string(run);
      for (size_t i = 0; i < c.names.size(); ++i) Put(folder + "/" + c.names[i], c.frames[i]);
      Tree expected = Snapshot();
      const std::vector<std::string> order = ListingOrder(c.names);
      std::string out;
      for (const std::string& name : order) out += Diag("Splitting: ", name);
      // The outputs hold the frame split last.
      for (size_t i = 0; i < c.names.size(); ++i) {
        if (c.names[i] == order.back()) AddOutputs(expected, folder + "/" + c.names[i], c.frames[i]);
      }
      ExpectRun(Run({"*.bmp", "-v"}, {.directory = folder}), 0, out);
      ExpectTree(Snapshot(), expected);
    }
  }
}

// Sources whose names differ in the case of letters beyond ASCII. Where that
// case folds (Windows) they share their outputs, as above: the later split
// empties and rewrites the outputs the earlier one created, under the
// earlier one's names. Natively each has outputs of its own.
TEST_F(Names, SourcesDifferingInCaseBeyondAscii) {
  if (FileSystemFoldsCase()) GTEST_SKIP() << "names that differ in letter case are one name here";
  const std::vector<std::vector<std::string>> cases = {{"ÉTÉ.bmp", "été.bmp"},
                                                       {"КАДР.bmp", "кадр.bmp"}};
  const std::vector<Bytes> frames = {MakeBmp(2, 2, 1), MakeBmp(5, 6, 2)};
  for (const std::vector<std::string>& names : cases) {
    SCOPED_TRACE(names[0]);
    const std::string folder = names[0].substr(0, names[0].size() - 4);
    for (size_t i = 0; i < names.size(); ++i) Put(folder + "/" + names[i], frames[i]);
    Tree expected = Snapshot();
    const std::vector<std::string> order = ListingOrder(names);
    std::string out;
    for (const std::string& name : order) out += Diag("Splitting: ", name);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!FoldsBeyondAscii()) {
        AddOutputs(expected, folder + "/" + names[i], frames[i]);
      } else if (names[i] == order.back()) {
        AddOutputs(expected, folder + "/" + order.front(), frames[i]);
      }
    }
    ExpectRun(Run({"*.bmp", "-v"}, {.directory = folder}), 0, out);
    ExpectTree(Snapshot(), expected);
  }
}

}  // namespace
