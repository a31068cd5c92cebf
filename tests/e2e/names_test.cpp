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

}  // namespace
