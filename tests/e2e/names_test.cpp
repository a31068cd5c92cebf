// How names are listed, matched and printed, where the builds' platforms
// differ (see platform_conditions.h).
#include "tests/e2e/harness.h"

namespace {

using Names = E2E;

const std::string kEte = "\xC3\xA9t\xC3\xA9";  // été, as the file system holds it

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
  const Bytes frame = MakeBmp(2, 2);
  Put(kEte + ".bmp", frame);
  Tree expected = Snapshot();
  std::string out;
  if (FoldsBeyondAscii()) {
    AddOutputs(expected, kEte + ".bmp", frame);
    out = Diag("Splitting: ", ConsoleName(kEte + ".bmp"));
  }
  ExpectRun(Run({"\xC3\x89T\xC3\x89", "-v"}), 0, out);
  ExpectTree(Snapshot(), expected);
}

TEST_F(Names, PrintedAsTheConsoleWritesThem) {
  const Bytes frame = MakeBmp(2, 2);
  Put("d" + kEte + "/" + kEte + ".bmp", frame);
  Tree expected = Snapshot();
  AddOutputs(expected, "d" + kEte + "/" + kEte + ".bmp", frame);
  ExpectRun(Run({"d*", "-v"}), 0,
            Diag("Searching ", ".\\" + ConsoleName("d" + kEte)) +
                Diag("Splitting: ", ConsoleName(kEte + ".bmp")));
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

}  // namespace
