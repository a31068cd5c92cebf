// The finishing pass: pending outputs take their final names, bottom up, never replacing.
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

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
  const Bytes x = ExpectedEven(MakeBmp(2, 2, 1)), y = ExpectedOdd(MakeBmp(2, 2, 2));
  const Bytes z = ExpectedOdd(MakeBmp(3, 2, 3)), w = ExpectedEven(MakeBmp(3, 3, 4));
  Put("frames/x.even.bmp2", x);
  MakeDir("frames/x.even.bmp");  // a bitmap's name would be split: a directory takes it
  Put("y.odd.bmp2", y);
  Put("y.odd.bmp", std::string("taken here"));
  Put("frames/z.odd.bmp2", z);
  Put("w.even.bmp2", w);
  Tree expected = Snapshot();
  expected.erase("frames/z.odd.bmp2");
  expected["frames/z.odd.bmp"] = File(z);
  expected.erase("w.even.bmp2");
  expected["w.even.bmp"] = File(w);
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

// The flush before the renames goes to every pending name, but never opens a
// FIFO there: a read-side open waits for a writer.
TEST_F(Rename, FifoAtAPendingNameNeverStopsThePass) {
  if (!FileSystemHasFifos()) GTEST_SKIP() << "no FIFOs here";
  ASSERT_EQ(mkfifo(Path("p.even.bmp2").c_str(), 0644), 0);
  Put("f.bmp", MakeBmp(2, 2));
  Tree expected = Snapshot();
  AddOutputs(expected, "f.bmp", MakeBmp(2, 2));
  // Wine cannot query a FIFO at all: the pass reports that and goes on.
  ExpectRun(Run({"f"}), 2,
            UnderWine() ? Diag("Couldn't get attributes of ", "p.even.bmp2")
                        : Diag("Couldn't rename ", ".\\p.even.bmp2"));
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

// Where a rename is a link and an unlink, the pending name and the final
// name are one file between the two, and the rename holds no lock then. So
// a file with a second name is never written: no split may empty what a
// final name holds, nor a file the user keeps under another name.
TEST_F(Rename, FileWithASecondNameIsNeverWritten) {
  if (UnderWine()) GTEST_SKIP() << "a rule of the POSIX layer: Windows renames in one step";
  if (!FileSystemShowsSecondNames()) GTEST_SKIP() << "no second name shows here";
  const Bytes frame = MakeBmp(2, 4);
  Put("a.bmp", frame);
  Put("kept.bin", std::string("the user's"));
  fs::create_hard_link(Path("kept.bin"), Path("a.even.bmp2"));
  const Tree expected = Snapshot();
  // The pass then finds the user's file at the pending name, as after any
  // refused create, and leaves it there.
  ExpectRun(Run({"a"}), 2,
            Diag("Couldn't create: ", ".\\a.even.bmp2") + Diag("Couldn't rename ", ".\\a.even.bmp2"));
  ExpectTree(Snapshot(), expected);
}

// A rename by link that stopped between its link and its unlink (a kill, a
// power cut) leaves one file under both names: the next pass only unlinks
// the pending name. Both roads: the rename that never replaces, which finds
// its new name taken, and the link, which does too.
TEST_F(Rename, RenameCutShortBetweenLinkAndUnlinkIsCompleted) {
  if (UnderWine()) GTEST_SKIP() << "Windows renames in one step";
  if (!FileSystemShowsSecondNames()) GTEST_SKIP() << "no second name shows here";
  const Bytes frame = MakeBmp(2, 4);
  for (const bool byLink : {false, true}) {
    SCOPED_TRACE(byLink ? "by link" : "by the rename that never replaces");
    if (byLink && FaultsCommand().empty()) continue;
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    Put("a.even.bmp2", ExpectedEven(frame));
    Put("a.odd.bmp2", ExpectedOdd(frame));
    fs::create_hard_link(Path("a.even.bmp2"), Path("a.even.bmp"));
    const Tree expected = {{"a.even.bmp", File(ExpectedEven(frame))},
                           {"a.odd.bmp", File(ExpectedOdd(frame))}};
    ExpectRun(byLink ? RunCommand(FaultsCommand(), {"*.bmp2"},
                                  {.environment = {"FIELDSPLIT_FAULTS=noreplace:1+"}})
                     : Run({"*.bmp2"}),
              0, "");
    ExpectTree(Snapshot(), expected);
  }
}

// Where a rename is a link and an unlink, another pass may meet the one file
// under both names in between and finish the rename by unlinking the old
// one. This pass then finds that name gone and keeps the new one.
TEST_F(Rename, RenameByLinkFinishedByAnotherPassKeepsItsNewName) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  if (!FileSystemShowsSecondNames()) GTEST_SKIP() << "no second name shows here";
  const Bytes frame = MakeBmp(2, 4);
  Put("a.even.bmp2", ExpectedEven(frame));
  Put("a.odd.bmp2", ExpectedOdd(frame));
  const RunResult pass = RunCommand(
      FaultsCommand(), {"*.bmp2"},
      {.environment = {"FIELDSPLIT_FAULTS=noreplace:1+", "FIELDSPLIT_PAUSE=unlink-old:1"},
       .whenPaused = [&] { fs::remove(Path("a.even.bmp2")); }});
  ExpectRun(pass, 0, "");
  ExpectTree(Snapshot(), {{"a.even.bmp", File(ExpectedEven(frame))},
                          {"a.odd.bmp", File(ExpectedOdd(frame))}});
}

// A writer's lock ends at its close, while the flush it began goes on: an
// output another process rewrote after this pass's flush is flushed again,
// under the rename's lock, before it gets its final name. A failed flush
// there keeps the pending name.
TEST_F(Rename, OutputRewrittenAfterThePassFlushIsFlushedAgain) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  if (!FileSystemFlushesEachOutput()) GTEST_SKIP() << "the pass flushes the whole file system here";
  const struct {
    const char* what;
    bool rewritten;
    const char* faults;
    int status;
    bool evenRenamed;
  } cases[] = {
      {"unchanged, a second flush would fail", false, "flush-outputs:2", 0, true},
      {"rewritten", true, "", 0, true},
      {"rewritten, its second flush fails", true, "flush-outputs:2", 2, false},
  };
  const Bytes frame = MakeBmp(2, 4, 1);
  const Bytes other = MakeBmp(3, 6, 2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    Put("a.even.bmp2", ExpectedEven(frame));
    Put("a.odd.bmp2", ExpectedOdd(frame));
    // The first rename's open comes after the pass's flush.
    const RunResult pass = RunCommand(
        FaultsCommand(), {"*.bmp2"},
        {.environment = {std::string("FIELDSPLIT_FAULTS=") + c.faults, "FIELDSPLIT_PAUSE=rename:1"},
         .whenPaused = [&] {
           if (c.rewritten) Put("a.even.bmp2", ExpectedEven(other));
         }});
    const Bytes even = ExpectedEven(c.rewritten ? other : frame);
    ExpectRun(pass, c.status, c.evenRenamed ? "" : Diag("Couldn't rename ", ".\\a.even.bmp2"));
    ExpectTree(Snapshot(), {{c.evenRenamed ? "a.even.bmp" : "a.even.bmp2", File(even)},
                            {"a.odd.bmp", File(ExpectedOdd(frame))}});
  }
}

// Two passes over one folder list the same pending outputs: whichever renames
// one first, the other finds it gone, and that is no failure of either.
TEST_F(Rename, OutputRenamedByAnotherPassMeanwhileIsNoFailure) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  const Bytes frame = MakeBmp(2, 4, 1);
  Put("a.even.bmp2", ExpectedEven(frame));
  Put("a.odd.bmp2", ExpectedOdd(frame));
  Tree expected = {{"a.even.bmp", File(ExpectedEven(frame))}, {"a.odd.bmp", File(ExpectedOdd(frame))}};
  // Paused at the first rename's open, after the listing: the other pass
  // renames both outputs there.
  const RunResult pass = RunCommand(FaultsCommand(), {"*.bmp2"},
                                    {.environment = {"FIELDSPLIT_PAUSE=rename:1"}, .whenPaused = [&] {
                                       fs::rename(Path("a.even.bmp2"), Path("a.even.bmp"));
                                       fs::rename(Path("a.odd.bmp2"), Path("a.odd.bmp"));
                                     }});
  ExpectRun(pass, 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Rename, DanglingLinkAtAFinalName) {
  if (!FileSystemHasLinks()) GTEST_SKIP() << "no symbolic links here";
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

namespace {

// A pending output that another run still holds open keeps its name, as a
// Windows rename of an open file is refused: written or read, it is left
// pending and untouched, and the pass goes on with the next entry.
TEST_F(Rename, PendingOutputHeldOpenKeepsItsName) {
  for (const bool write : {true, false}) {
    SCOPED_TRACE(write ? "held for writing" : "held for reading");
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    // Whole outputs both: only the holder keeps the even one pending.
    const Bytes frame = MakeBmp(2, 3);
    Put("a.even.bmp2", ExpectedEven(frame));
    Put("a.odd.bmp2", ExpectedOdd(frame));
    Tree expected = Snapshot();
    expected.erase("a.odd.bmp2");
    expected["a.odd.bmp"] = File(ExpectedOdd(frame));
    {
      HeldFile holder(Path("a.even.bmp2"), write);
      ASSERT_TRUE(holder.held());
      ExpectRun(Run({"*.bmp2"}), 2, Diag("Couldn't rename ", ".\\a.even.bmp2"));
    }
    // Looked at once released: SMB refuses to read a file another holds.
    ExpectTree(Snapshot(), expected);
  }
}

// A final name held in another letter case is taken where the file system
// folds case, and the rename is refused; elsewhere it is another name.
TEST_F(Rename, FinalNameInAnotherLetterCase) {
  const Bytes even = ExpectedEven(MakeBmp(2, 2));
  Put("a.even.bmp2", even);
  Put("A.EVEN.BMP", std::string("the user's"));
  const bool folds = FileSystemFoldsCase() || UnderWine();
  Tree expected = Snapshot();
  if (!folds) {
    expected.erase("a.even.bmp2");
    expected["a.even.bmp"] = File(even);
  }
  ExpectRun(Run({"*.bmp2"}), folds ? 2 : 0, folds ? Diag("Couldn't rename ", ".\\a.even.bmp2") : "");
  ExpectTree(Snapshot(), expected);
}

// Run A is stopped halfway through a split, both outputs open and locked and
// one row written; another run's pass over the same folder comes meanwhile.
// The pass must leave A's outputs pending: no final name may ever hold a
// partial output. A then goes on and gives them their final names itself.
TEST_F(Rename, PassDuringAnotherRunsSplitTakesNothing) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  const Bytes frame = MakeBmp(2, 4, 7);
  const Bytes small = MakeBmp(2, 2, 8);
  struct Other {
    const char* name;
    std::vector<std::string> args;
  };
  for (const Other& other : {Other{"a pass alone", {"*.bmp2"}}, Other{"a split", {"other.bmp"}}}) {
    SCOPED_TRACE(other.name);
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    Put("big.bmp", frame);
    Put("other.bmp", small);
    Tree expected = Snapshot();
    if (other.args[0] == "other.bmp") AddOutputs(expected, "other.bmp", small);

    // Writes 1 and 2 are the headers, 3 the even output's first row.
    const RunResult a = RunCommand(FaultsCommand(), {"big.bmp"},
                                   {.environment = {"FIELDSPLIT_PAUSE=write:4"}, .whenPaused = [&] {
      ExpectRun(Run(other.args), 2,
                Diag("Couldn't rename ", ".\\big.even.bmp2") + Diag("Couldn't rename ", ".\\big.odd.bmp2"));
      // Names and lengths only: on SMB a file that a run holds locked
      // cannot even be read.
      std::map<std::string, uintmax_t> during, want;
      for (const auto& entry : fs::directory_iterator(tree_)) {
        during[entry.path().filename().string()] = entry.file_size();
      }
      for (const auto& [name, file] : expected) want[name] = file.bytes.size();
      want["big.even.bmp2"] = 54 + 8;
      want["big.odd.bmp2"] = 54;
      EXPECT_EQ(during, want);
    }});
    ExpectRun(a, 0, "");
    AddOutputs(expected, "big.bmp", frame);
    ExpectTree(Snapshot(), expected);
  }
}

// Run A is stopped after its split closed an output, before its pass: its
// outputs are held from their creation to their final names, so another
// run's split of the same frame is refused its even output and never
// empties or removes it, and another run's pass leaves both pending. A then
// gives them their final names itself.
TEST_F(Rename, AnotherRunBesideAnOutputAwaitingItsPassTakesNothing) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  if (!FileSystemHoldsOutputsUntilTheirPass()) GTEST_SKIP() << "an output is let go at its close here";
  const Bytes frame = MakeBmp(64, 48, 7);
  const struct {
    const char* what;
    const char* pause;
  } moments[] = {
      // Closes: 1 the source, 2 the even output, 3 the odd one.
      {"its even output closed, its odd one still open", "close:3"},
      {"both closed, its pass not yet begun", "flush-outputs:1"},
  };
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string lines;
  } others[] = {
      {"a split of the frame", {"big.bmp"},
       Diag("Couldn't create: ", ".\\big.even.bmp2") + Diag("Couldn't rename ", ".\\big.even.bmp2") +
           Diag("Couldn't rename ", ".\\big.odd.bmp2")},
      {"a pass alone", {"*.bmp2"},
       Diag("Couldn't rename ", ".\\big.even.bmp2") + Diag("Couldn't rename ", ".\\big.odd.bmp2")},
  };
  for (const auto& moment : moments) {
    for (const auto& other : others) {
      SCOPED_TRACE(std::string(moment.what) + ", " + other.what);
      fs::remove_all(tree_);
      fs::create_directory(tree_);
      Put("big.bmp", frame);
      Tree expected = Snapshot();
      AddOutputs(expected, "big.bmp", frame);
      int stops = 0;
      const RunResult a = RunCommand(FaultsCommand(), {"big.bmp"},
                                     {.environment = {std::string("FIELDSPLIT_PAUSE=") + moment.pause},
                                      .whenPaused = [&] {
                                        ++stops;
                                        ExpectRun(Run(other.args), 2, other.lines);
                                        // Sizes only: on SMB a file a run holds cannot be read.
                                        EXPECT_EQ(fs::file_size(Path("big.even.bmp2")),
                                                  ExpectedEven(frame).size());
                                        EXPECT_EQ(fs::file_size(Path("big.odd.bmp2")), ExpectedOdd(frame).size());
                                      }});
      EXPECT_EQ(stops, 1);
      ExpectRun(a, 0, "");
      ExpectTree(Snapshot(), expected);
    }
  }
}

// An output that another process removes, or replaces with a file of its
// own, between its split and its pass is lost to the run: the pass names it
// and the run fails, and what was put at its name is left as it is. Where
// a removal waits for the holder's close (SMB), nothing can be put at the
// name meanwhile.
TEST_F(Rename, AnOutputRemovedOrReplacedBeforeItsPassIsReported) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  if (!FileSystemHoldsOutputsUntilTheirPass()) GTEST_SKIP() << "an output is let go at its close here";
  const Bytes frame = MakeBmp(2, 4, 3);
  const std::string theirs = "another program's";
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    Put("a.bmp", frame);
    Tree expected = Snapshot();
    expected["a.odd.bmp"] = File(ExpectedOdd(frame));
    bool put = false;
    const RunResult r = RunCommand(FaultsCommand(), {"a"},
                                   {.environment = {"FIELDSPLIT_PAUSE=flush-outputs:1"}, .whenPaused = [&] {
                                      fs::remove(Path("a.even.bmp2"));
                                      if (replaced) {
                                        Put("theirs.tmp", theirs);
                                        std::error_code refused;
                                        fs::rename(Path("theirs.tmp"), Path("a.even.bmp2"), refused);
                                        put = !refused;
                                      }
                                    }});
    if (put) expected["a.even.bmp2"] = File(theirs);
    if (replaced && !put) expected["theirs.tmp"] = File(theirs);
    ExpectRun(r, 2, Diag("Couldn't rename ", ".\\a.even.bmp2"));
    ExpectTree(Snapshot(), expected);
  }
}

// Outputs awaiting a pass that is still far off (the walk is below their
// folder, or a long way through it) get their final names within a few
// seconds, and are let go then: a finish beside, which waits that long for
// an output another holds, never runs out its wait. Their folder's pass
// then has nothing left to rename, and still flushes the folder, so that
// those renames last: one that fails is reported.
TEST_F(Rename, OutputsKeptAWhileGetTheirFinalNamesBeforeThePass) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the pause is of the POSIX layer's fault build";
  if (!FileSystemHoldsOutputsUntilTheirPass()) GTEST_SKIP() << "an output is let go at its close here";
  const Bytes frame = MakeBmp(2, 2, 5);
  for (const char* name : {"t/a.bmp", "t/sub/b.bmp", "t/sub/c.bmp"}) Put(name, frame);
  Tree expected = Snapshot();
  for (const char* name : {"t/a.bmp", "t/sub/b.bmp", "t/sub/c.bmp"}) AddOutputs(expected, name, frame);
  int stops = 0;
  // t/a.bmp's outputs are kept as the walk opens t/sub/b.bmp, the second
  // source; past the wait they are renamed beside the walk, and t/sub's
  // pass, which waits for that, has begun the flush after its renames (the
  // first) while t's pass has not. Its flush is the second, and fails.
  const RunResult r = RunCommand(
      FaultsCommand(), {"t"},
      {.environment = {"FIELDSPLIT_PAUSE=open-read:2,flush-renames:1", "FIELDSPLIT_FAULTS=flush-renames:2"},
       .whenPaused = [&] {
         if (++stops == 1) {
           std::this_thread::sleep_for(std::chrono::milliseconds(2200));
           return;
         }
         for (const char* name : {"t/a.even.bmp", "t/a.odd.bmp"}) {
           HeldFile free(Path(name), true);
           EXPECT_TRUE(free.held()) << name << " is missing, or held still";
         }
         EXPECT_FALSE(fs::exists(Path("t/a.even.bmp2")));
         EXPECT_FALSE(fs::exists(Path("t/a.odd.bmp2")));
       }});
  EXPECT_EQ(stops, 2);
  ExpectRun(r, 2, Diag("Couldn't rename ", ".\\t\\"));
  ExpectTree(Snapshot(), expected);
}

}  // namespace

namespace {

// What a run that died while writing leaves: a pending output shorter than
// its own header says, or no header at all. No later pass gives it a final
// name; each is reported and left as it is, and whole outputs beside it are
// still renamed.
struct Leftover {
  const char* name;
  const char* file;
  Bytes bytes;
  bool renamed;  // false: a cut-short output, refused and left as it is
};

class CutShort : public E2E, public testing::WithParamInterface<Leftover> {};

const Bytes kLeftFrame = MakeBmp(3, 5, 9);

TEST_P(CutShort, PassLeavesItPendingAndReportsIt) {
  const Leftover& c = GetParam();
  const Bytes whole = MakeBmp(2, 3, 4);
  Put("whole.even.bmp2", ExpectedEven(whole));
  Put("whole.odd.bmp2", ExpectedOdd(whole));
  Put(c.file, c.bytes);
  Tree expected = Snapshot();
  for (const char* name : {"whole.even.bmp2", "whole.odd.bmp2", c.renamed ? c.file : nullptr}) {
    if (name == nullptr) continue;
    const std::string pending = name;
    expected[pending.substr(0, pending.size() - 1)] = expected[pending];
    expected.erase(pending);
  }
  ExpectRun(Run({"*.bmp2"}), c.renamed ? 0 : 2,
            c.renamed ? "" : Diag("Couldn't rename ", std::string(".\\") + c.file));
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Leftovers, CutShort,
    testing::Values(
        Leftover{"RowsMissing", "a.even.bmp2", Truncated(ExpectedEven(kLeftFrame), 54 + 12), false},
        Leftover{"HeaderOnly", "a.odd.bmp2", Truncated(ExpectedOdd(kLeftFrame), 54), false},
        Leftover{"ShorterThanAHeader", "a.odd.bmp2", Truncated(ExpectedOdd(kLeftFrame), 53), false},
        Leftover{"Empty", "a.even.bmp2", Bytes{}, false},
        Leftover{"AnyLetterCase", "A.EVEN.BMP2", Truncated(ExpectedEven(kLeftFrame), 60), false},
        Leftover{"LongerThanItsHeader", "a.even.bmp2",
                 [] {
                   Bytes b = ExpectedEven(kLeftFrame);
                   b.push_back(0);
                   return b;
                 }(),
                 false},
        // Not named like an output: the user's file, renamed as always.
        Leftover{"NotAnOutputName", "notes.bmp2", Bytes{'s', 'h', 'o', 'r', 't'}, true}),
    [](const testing::TestParamInfo<Leftover>& i) { return std::string(i.param.name); });

// Both outputs of a dead run's frame cut short: splitting the frame again
// writes them anew and its pass renames them.
TEST_F(Rename, FrameSplitAgainReplacesWhatADeadRunLeft) {
  Put("f.bmp", kLeftFrame);
  Put("f.even.bmp2", Truncated(ExpectedEven(kLeftFrame), 54 + 12));
  Put("f.odd.bmp2", Bytes{});
  const Tree before = Snapshot();
  const std::vector<std::string> order = ListingOrder({"f.even.bmp2", "f.odd.bmp2"});
  ExpectRun(Run({"*.bmp2"}), 2,
            Diag("Couldn't rename ", ".\\" + order[0]) + Diag("Couldn't rename ", ".\\" + order[1]));
  ExpectTree(Snapshot(), before);
  Tree expected = {{"f.bmp", File(kLeftFrame)}};
  AddOutputs(expected, "f.bmp", kLeftFrame);
  ExpectRun(Run({"f.bmp"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

// No output is ever reached, judged or named through a link: one named like
// an output keeps its name and is reported. Any other ".bmp2" link is
// renamed as it stands, never read.
struct PendingLinkCase {
  const char* name;
  const char* at;
  bool refused;
};

TEST_F(Rename, LinksAmongThePendingNames) {
  if (!FileSystemHasLinks()) GTEST_SKIP() << "no symbolic links here";
  const PendingLinkCase cases[] = {
      {"NamedLikeAnOutput", "a.even.bmp2", true},
      {"NamedLikeAnOutputInAnyCase", "a.ODD.Bmp2", true},
      {"AnyOtherName", "notes.bmp2", false},
  };
  for (const PendingLinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refused && UnderWine()) continue;  // Wine refuses every link here
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    Put("target.txt", std::string("short"));
    fs::create_symlink("target.txt", Path(c.at));
    Tree expected = Snapshot();
    if (!c.refused) {
      const std::string at = c.at;
      expected[at.substr(0, at.size() - 1)] = expected[at];
      expected.erase(at);
    }
    ExpectRun(Run({"*.bmp2"}), c.refused ? 2 : 0,
              c.refused ? Diag("Couldn't rename ", std::string(".\\") + c.at) : "");
    ExpectTree(Snapshot(), expected);
  }
}

}  // namespace

namespace {

// A split that fails before it keeps an output of its own exempts nothing
// from the pass: a dead run's cut-short pending output beside it stays
// pending, reported, however the split failed.
struct EarlyFailure {
  const char* name;
  Bytes source;
  std::string lines;  // what the split itself prints
};

class FailedBeforeItsOutputs : public E2E, public testing::WithParamInterface<EarlyFailure> {};

TEST_P(FailedBeforeItsOutputs, PassStillRefusesADeadRunsPending) {
  const EarlyFailure& c = GetParam();
  Put("a.bmp", c.source);
  Put("a.even.bmp2", std::string("stale pending"));
  const Tree before = Snapshot();
  ExpectRun(Run({"a.bmp"}), 2, c.lines + Diag("Couldn't rename ", ".\\a.even.bmp2"));
  ExpectTree(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FailedBeforeItsOutputs,
    testing::Values(
        EarlyFailure{"HeaderRejected", Bytes{'t', 'e', 'x', 't', '\n'},
                     Diag("Unsupported bitmap file: ", ".\\a.bmp") +
                         Diag("Must be 24bpp, uncompressed, xmax 4000, ymin 2.: ", ".\\a.bmp")},
        EarlyFailure{"TooShortForAHeader", Bytes(20, 'B'),
                     Diag("Unsupported bitmap file: ", ".\\a.bmp") +
                         Diag("Must be 24bpp, uncompressed, xmax 4000, ymin 2.: ", ".\\a.bmp")}),
    [](const testing::TestParamInfo<EarlyFailure>& i) { return std::string(i.param.name); });

}  // namespace
