// The finishing pass: pending outputs take their final names, bottom up, never replacing.
#include "tests/e2e/harness.h"

namespace {

using Rename = E2E;

TEST_F(Rename, EveryLevelOfATreeIsRenamed) {
  Tree expected;
  for (const char* path : {"a/f1.bmp", "a/b/f2.bmp", "a/b/c/f3.bmp"}) {
    const Bytes frame = MakeBmp(2, 3, static_cast<unsigned>(path[2]));
    Put(path, frame);
    AddOutputs(expected, path, frame);
  }
  for (const auto& [name, node] : Snapshot()) expected[name] = node;
  ExpectRun(Run({"a"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, NamedDirectoryFirstThenTheCurrentOne) {
  // Both final names are taken, so each pass reports its own directory, in order.
  Put("frames/x.even.bmp2", std::string("pending below"));
  MakeDir("frames/x.even.bmp");  // a bitmap's name would be split: a directory takes it
  Put("y.odd.bmp2", std::string("pending here"));
  Put("y.odd.bmp", std::string("taken here"));
  Put("frames/z.odd.bmp2", std::string("renamed below"));
  Put("w.even.bmp2", std::string("renamed here"));
  Tree expected = Snapshot();
  expected.erase("frames/z.odd.bmp2");
  expected["frames/z.odd.bmp"] = File(std::string("renamed below"));
  expected.erase("w.even.bmp2");
  expected["w.even.bmp"] = File(std::string("renamed here"));
  ExpectRun(Run({"frames"}), 2,
            Diag("Couldn't rename ", ".\\frames\\x.even.bmp2") +
                Diag("Couldn't rename ", ".\\y.odd.bmp2"));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, UserFileLosesItsTwoButADirectoryKeepsIt) {
  Put("notes.bmp2", std::string("the user's"));
  Put("SHOTS.BMP2", std::string("the user's too"));
  MakeDir("folder.bmp2");
  Put("folder.bmp2/inner.txt", std::string("x"));
  Put("f.bmp", MakeBmp(2, 2));
  Tree expected = Snapshot();
  expected.erase("notes.bmp2");
  expected.erase("SHOTS.BMP2");
  expected["notes.bmp"] = File(std::string("the user's"));
  expected["SHOTS.BMP"] = File(std::string("the user's too"));
  AddOutputs(expected, "f.bmp", MakeBmp(2, 2));
  ExpectRun(Run({"f"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, TakenFinalNameLosesNothing) {
  const Bytes frame = MakeBmp(2, 4);
  Put("a.bmp", frame);
  Put("a.even.bmp", std::string("a file the user keeps"));
  Tree expected = Snapshot();
  expected["a.even.bmp2"] = File(ExpectedEven(frame));
  expected["a.odd.bmp"] = File(ExpectedOdd(frame));
  ExpectRun(Run({"a"}), 2, Diag("Couldn't rename ", ".\\a.even.bmp2"));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, PassesAboveAFailureStillRun) {
  const Bytes a = MakeBmp(2, 2, 1), b = MakeBmp(2, 2, 2);
  Put("top/a.bmp", a);
  Put("top/sub/b.bmp", b);
  Put("top/sub/deep/c.bmp", MakeBmp(2, 5, 3));
  Put("top/sub/deep/d.bmp", MakeBmp(2, 2, 4));
  Tree expected = Snapshot();
  AddOutputs(expected, "top/a.bmp", a);
  AddOutputs(expected, "top/sub/b.bmp", b);
  // c.bmp fails on its third row; what it wrote is renamed like a whole output.
  const Bytes c = MakeBmp(2, 5, 3);
  const long limit = 54 + 8 + 3;
  expected["top/sub/deep/c.even.bmp"] = File(Truncated(ExpectedEven(c), limit));
  expected["top/sub/deep/c.odd.bmp"] = File(Truncated(ExpectedOdd(c), 54 + 8));
  ExpectRun(Run({"top"}, {.fileSizeLimit = limit}), 2,
            Diag("Error writing to: ", ".\\top\\sub\\deep\\c.even.bmp2"));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, SecondRunSplitsTheFirstRunsOutputs) {
  const Bytes frame = MakeBmp(3, 4);
  Put("frames/a.bmp", frame);
  ExpectRun(Run({"frames"}), 0, "");
  const Bytes even = Read("frames/a.even.bmp");
  const Bytes odd = Read("frames/a.odd.bmp");

  Tree expected = Snapshot();
  expected["frames/a.even.bmp2"] = File(ExpectedEven(frame));  // final name taken
  expected["frames/a.odd.bmp2"] = File(ExpectedOdd(frame));
  AddOutputs(expected, "frames/a.even.bmp", even);
  AddOutputs(expected, "frames/a.odd.bmp", odd);
  ExpectRun(Run({"frames", "-v"}), 2,
            Diag("Searching ", ".\\frames") + Diag("Splitting: ", "a.bmp") +
                Diag("Splitting: ", "a.even.bmp") + Diag("Splitting: ", "a.odd.bmp") +
                Diag("Couldn't rename ", ".\\frames\\a.even.bmp2") +
                Diag("Couldn't rename ", ".\\frames\\a.odd.bmp2"));
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, NoPassWhereNothingWasFound) {
  Put("left.even.bmp2", std::string("an earlier run's"));
  const Tree before = Snapshot();
  ExpectRun(Run({"nothing"}), 0, "");
  ExpectTree(Snapshot(), before);
}

}  // namespace

namespace {

TEST_F(Rename, DanglingLinkAtAFinalName) {
  const Bytes frame = MakeBmp(2, 3);
  Put("a.bmp", frame);
  fs::create_symlink("nowhere", Path("a.even.bmp"));
  Tree expected = Snapshot();
  AddOutputs(expected, "a.bmp", frame);
  if (SeesDanglingLinkAtFinalName()) {
    // A taken name: the link stays, the even output keeps its pending name.
    expected["a.even.bmp"] = Node{'l', "nowhere"};
    expected["a.even.bmp2"] = File(ExpectedEven(frame));
    ExpectRun(Run({"a"}), 2, Diag("Couldn't rename ", ".\\a.even.bmp2"));
  } else {
    ExpectRun(Run({"a"}), 0, "");
  }
  ExpectTree(Snapshot(), expected);
}

}  // namespace
