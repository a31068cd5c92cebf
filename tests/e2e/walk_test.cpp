// Resolving ORIG, the listing, the recursion and the first failure ending the walk.
#include "tests/e2e/harness.h"

namespace {

using Walk = E2E;

const std::string kBad = "BM, but no bitmap";

// How ORIG is looked up and walked: each row puts its frames, each one
// distinct, runs ORIG verbosely from a folder of the tree, and expects the
// lines and the outputs of exactly the frames it names.
struct Road {
  const char* name;
  std::vector<const char*> frames;  // put before the run
  const char* orig;
  const char* directory;  // where the program runs; the tree itself when empty
  std::vector<std::pair<const char*, const char*>> lines;  // message, subject
  std::vector<const char*> split;  // the frames whose outputs appear
};

const Road kRoads[] = {
    {"RoadOfOneFile", {"frame1.bmp"}, "frame1", "", {{"Splitting: ", "frame1.bmp"}}, {"frame1.bmp"}},
    // The retry appends ".bmp" to what was typed, whatever it ends in.
    {"RetryAppendsToAFullName", {"frame1.bmp.bmp"}, "frame1.bmp", "",
     {{"Splitting: ", "frame1.bmp.bmp"}}, {"frame1.bmp.bmp"}},
    {"SlashSeparatesLikeBackslash", {"shots/f.bmp", "f.bmp"}, "shots/f.bmp", "",
     {{"Splitting: ", "f.bmp"}}, {"shots/f.bmp"}},
    {"TrailingSlashIsDropped", {"shots/f.bmp"}, "shots/", "",
     {{"Searching ", ".\\shots"}, {"Splitting: ", "f.bmp"}}, {"shots/f.bmp"}},
    {"TrailingBackslashIsDropped", {"shots/f.bmp"}, "shots\\", "",
     {{"Searching ", ".\\shots"}, {"Splitting: ", "f.bmp"}}, {"shots/f.bmp"}},
    {"TrailingSeparatorsAreDropped", {"shots/f.bmp"}, "shots//", "",
     {{"Searching ", ".\\shots"}, {"Splitting: ", "f.bmp"}}, {"shots/f.bmp"}},
    {"RelativeNamesFromBelow", {"frames/f.bmp"}, "..\\frames", "work",
     {{"Searching ", "..\\frames"}, {"Splitting: ", "f.bmp"}}, {"frames/f.bmp"}},
    // A directory the pattern matches is walked whole; one it does not match
    // is not entered.
    {"PatternFiltersTheTopLevelOnly",
     {"frames/a1.bmp", "frames/b1.bmp", "frames/a2.bmp/zz.bmp", "frames/other/a3.bmp"},
     "frames\\a*.bmp", "",
     {{"Splitting: ", "a1.bmp"}, {"Searching ", "frames\\a2.bmp"}, {"Splitting: ", "zz.bmp"}},
     {"frames/a1.bmp", "frames/a2.bmp/zz.bmp"}},
};

class Roads : public Walk, public testing::WithParamInterface<Road> {};

TEST_P(Roads, LinesAndOutputs) {
  const Road& road = GetParam();
  std::map<std::string, Bytes> frames;
  unsigned seed = 1;
  for (const char* path : road.frames) {
    frames[path] = MakeBmp(2 + static_cast<int>(seed % 3), 2 + static_cast<int>(seed % 4), seed);
    Put(path, frames[path]);
    ++seed;
  }
  if (*road.directory != '\0') MakeDir(road.directory);
  Tree expected = Snapshot();
  for (const char* path : road.split) AddOutputs(expected, path, frames.at(path));
  std::string out;
  for (const auto& [message, subject] : road.lines) out += Diag(message, subject);
  ExpectRun(Run({road.orig, "-v"}, {.directory = road.directory}), 0, out);
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Orig, Roads, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road>& i) { return std::string(i.param.name); });

TEST_F(Walk, RetryOnlyWhenNothingMatched) {
  const Bytes frame = MakeBmp(2, 2);
  Put("frame1.bmp", frame);
  Put("frame1", std::string("a file of the same stem"));
  Tree before = Snapshot();
  ExpectRun(Run({"frame1", "-v"}), 0, "");
  ExpectTree(Snapshot(), before);

  fs::remove(Path("frame1"));
  const Bytes inner = MakeBmp(3, 2, 5);
  Put("frame1/inner.bmp", inner);
  before = Snapshot();
  ExpectRun(Run({"frame1", "-v"}), 0,
            Diag("Searching ", ".\\frame1") + Diag("Splitting: ", "inner.bmp"));
  AddOutputs(before, "frame1/inner.bmp", inner);
  ExpectTree(Snapshot(), before);
}

TEST_F(Walk, SuffixTestDecides) {
  Tree expected;
  for (const char* name : {"A.BMP", "b.Bmp", ".bmp"}) {
    const Bytes frame = MakeBmp(2, 2, static_cast<unsigned>(name[0]));
    Put(name, frame);
    expected[name] = File(frame);
    AddOutputs(expected, name, frame);
  }
  for (const char* name : {"c.bmp2", "d.bmpx", "e.bmp.txt", "f"}) {
    Put(name, MakeBmp(2, 2));
  }
  // c.bmp2 is a ".bmp2" file: the finishing pass gives it its final name.
  expected["c.bmp"] = File(MakeBmp(2, 2));
  expected["d.bmpx"] = File(MakeBmp(2, 2));
  expected["e.bmp.txt"] = File(MakeBmp(2, 2));
  expected["f"] = File(MakeBmp(2, 2));
  MakeDir("dir.bmp");
  expected["dir.bmp"] = Node{'d', ""};
  ExpectRun(Run({"*", "-v"}), 0,
            Diag("Splitting: ", ".bmp") + Diag("Splitting: ", "A.BMP") +
                Diag("Splitting: ", "b.Bmp") + Diag("Searching ", ".\\dir.bmp"));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Walk, VerboseLinesNameWhatTheyMean) {
  const Bytes f = MakeBmp(1, 2);
  Put("frames/sub/f.bmp", f);
  Put("frames/.hidden/g.bmp", f);  // only "." and ".." are never entered
  Tree expected = Snapshot();
  AddOutputs(expected, "frames/sub/f.bmp", f);
  AddOutputs(expected, "frames/.hidden/g.bmp", f);
  ExpectRun(Run({"frames", "-v"}), 0,
            Diag("Searching ", ".\\frames") + Diag("Searching ", ".\\frames\\.hidden") +
                Diag("Splitting: ", "g.bmp") + Diag("Searching ", ".\\frames\\sub") +
                Diag("Splitting: ", "f.bmp"));
  ExpectTree(Snapshot(), expected);

  // The same walk without the switch prints nothing; it splits the outputs of
  // the first run, as any bitmap.
  fs::remove_all(Path("frames"));
  Put("frames/sub/f.bmp", f);
  ExpectRun(Run({"frames"}), 0, "");
}

TEST_F(Walk, LinkBackUpIsWalkedOnce) {
  if (!FileSystemReadsLinksUpward()) GTEST_SKIP() << "no link up the tree here";
  const Bytes f = MakeBmp(2, 2);
  Put("frames/sub/f.bmp", f);
  fs::create_directory_symlink("..", Path("frames/sub/up"));
  Tree expected = Snapshot();
  AddOutputs(expected, "frames/sub/f.bmp", f);
  ExpectRun(Run({"frames", "-v"}), 0,
            Diag("Searching ", ".\\frames") + Diag("Searching ", ".\\frames\\sub") +
                Diag("Splitting: ", "f.bmp"));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Walk, LinkToADirectoryIsNotEntered) {
  if (!FileSystemReadsLinksUpward()) GTEST_SKIP() << "no links to directories here";
  // Wine shows a Windows program a Linux link to a directory as the directory.
  if (UnderWine()) GTEST_SKIP() << "no link to a directory is seen as one here";
  const Bytes f = MakeBmp(2, 2);
  Put("frames/a.bmp", f);
  Put("elsewhere/b.bmp", f);
  fs::create_directory_symlink("../elsewhere", Path("frames/b"));
  Put("frames/c.bmp", f);
  Tree expected = Snapshot();
  AddOutputs(expected, "frames/a.bmp", f);
  // The walk ends at the link, as at any entry it cannot get attributes of;
  // the pass still gives a's outputs their final names.
  ExpectRun(Run({"frames", "-v"}), 2,
            Diag("Searching ", ".\\frames") + Diag("Splitting: ", "a.bmp") +
                Diag("Couldn't get attributes of ", "b"));
  ExpectTree(Snapshot(), expected);
  // The directory part of the name given is followed as given: its contents
  // are split.
  AddOutputs(expected, "elsewhere/b.bmp", f);
  ExpectRun(Run({"frames/b/*"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Walk, DotFindsTheEntryNotTheDirectory) {
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  Put("sub/b.bmp", frame);
  Put("left.even.bmp2", ExpectedEven(frame));
  Tree expected = Snapshot();
  // Nothing is split, but the lookup found "." itself, so the pass runs.
  // Windows answers with the directory's own name instead, which does not
  // stand inside the directory: its query finds nothing, and it is passed
  // over like any entry gone since the listing.
  expected.erase("left.even.bmp2");
  expected["left.even.bmp"] = File(ExpectedEven(frame));
  ExpectRun(Run({".", "-v"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Walk, FirstFailureEndsTheWalkAtEveryLevel) {
  const Bytes a = MakeBmp(2, 2, 1), b = MakeBmp(2, 2, 2), z = MakeBmp(2, 2, 3);
  Put("top/a.bmp", a);
  Put("top/sub/b.bmp", b);
  Put("top/sub/deep/c.bmp", kBad);
  Put("top/sub/deep/d.bmp", z);
  Put("top/sub/z.bmp", z);
  Put("top/z.bmp", z);
  Tree expected = Snapshot();
  AddOutputs(expected, "top/a.bmp", a);
  AddOutputs(expected, "top/sub/b.bmp", b);
  ExpectRun(Run({"top", "-v"}), 2,
            Diag("Searching ", ".\\top") + Diag("Splitting: ", "a.bmp") +
                Diag("Searching ", ".\\top\\sub") + Diag("Splitting: ", "b.bmp") +
                Diag("Searching ", ".\\top\\sub\\deep") + Diag("Splitting: ", "c.bmp") +
                Unsupported(".\\top\\sub\\deep\\c.bmp"));
  ExpectTree(Snapshot(), expected);
}

}  // namespace
