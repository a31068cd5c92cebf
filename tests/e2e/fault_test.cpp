// Failures no real setup produces, from the fault-injecting platform layer.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

class Faults : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
  }

  // Runs the fault build (of the program, unless another command is given);
  // fills fired_ with the faults that fired and checks that no descriptor
  // outlived the run.
  RunResult RunFaults(const std::string& schedule, const std::vector<std::string>& args,
                      const std::vector<std::string>& command = FaultsCommand()) {
    const fs::path log = root_ / "faults.log";
    const fs::path fds = root_ / "fds.log";
    fs::remove(log);
    fs::remove(fds);
    RunResult r = RunCommand(command, args,
                             {.environment = {"FIELDSPLIT_FAULTS=" + schedule,
                                              "FIELDSPLIT_FAULTS_LOG=" + log.string(),
                                              "FIELDSPLIT_FD_REPORT=" + fds.string()}});
    fired_.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) fired_.push_back(line);
    std::ifstream fdIn(fds);
    std::string open((std::istreambuf_iterator<char>(fdIn)), {});
    EXPECT_EQ(open, "none\n") << "descriptors open at exit, under "
                               << (schedule.empty() ? "no fault" : schedule);
    return r;
  }

  std::vector<std::string> fired_;
};

// One source, a.bmp, four rows of stride 8, run as "a". In call order:
// find-first 1 "a", 2 "a.bmp", 3 the pass; list-read 1 the first entry read
// for "a", each entry one call and the end one more; attributes 1 a.bmp, 2 and 3 the
// pending outputs; reads 1 header, 2-5 rows, 6 and 7 the outputs' headers,
// judged in the pass through the rename's own open; writes 1 and 2 the
// headers, 3-6 the rows; closes 1 source, 2 even, 3 odd; renames 1 even, 2 odd; flushes
// 1 the outputs before the first rename, 2 the renames after the last.
struct FaultRow {
  const char* name;
  const char* schedule;
  int status;
  std::vector<std::pair<const char*, const char*>> lines;  // message, subject
  // What stands where the outputs were written: byte counts of the even and
  // odd outputs, -1 for none, and whether each has its final name.
  long even, odd;
  bool evenFinal, oddFinal;
  int others = 0;  // empty files beside a.bmp, so that a listing reads on past it
};

const Bytes kFrame = MakeBmp(2, 4);
constexpr long kFull = 54 + 2 * 8;

const FaultRow kRows[] = {
    // A lookup that could not be made is no name without a match.
    {"RetryLookupFails", "find-first:2", 2, {{"Couldn't get attributes of ", "a"}}, -1, -1, true,
     true},
    // A listing that fails at any call, its first or a later one, is a
    // failure, never an empty folder nor the end of the listing.
    {"ListingFailsAtItsFirstRead", "list-read:1", 2, {{"Couldn't get attributes of ", "a"}}, -1, -1,
     true, true},
    {"ListingFailsAtALaterRead", "list-read:300", 2, {{"Couldn't get attributes of ", "a"}}, -1, -1,
     true, true, 600},
    {"PassNextEntryFails", "find-next:2", 2, {{"Couldn't rename ", ".\\"}}, kFull, kFull, true, false},
    {"AttributesOfTheSource", "attributes:1", 2, {{"Couldn't get attributes of ", "a.bmp"}},
     -1, -1, true, true},
    {"AttributesInThePass", "attributes:2", 2,
     {{"Couldn't get attributes of ", "a.even.bmp2"}}, kFull, kFull, false, true},
    {"RenameRefused", "rename:1", 2, {{"Couldn't rename ", ".\\a.even.bmp2"}}, kFull, kFull,
     false, true},
    {"EveryRenameRefused", "rename:1+", 2,
     {{"Couldn't rename ", ".\\a.even.bmp2"}, {"Couldn't rename ", ".\\a.odd.bmp2"}}, kFull,
     kFull, false, false},
    // A flush that fails: no output is given a final name unstored, and
    // renames that may not last are reported.
    {"OutputsNotStored", "flush-outputs:1", 2,
     {{"Couldn't rename ", ".\\a.even.bmp2"}, {"Couldn't rename ", ".\\a.odd.bmp2"}}, kFull,
     kFull, false, false},
    {"RenamesNotStored", "flush-renames:1", 2, {{"Couldn't rename ", ".\\"}}, kFull, kFull, true, true},
    // Where the file system lacks a rename that never replaces, and link()
    // too, the final name is claimed and the rename goes onto the claim.
    {"RenameByLink", "noreplace:1+", 0, {}, kFull, kFull, true, true},
    {"RenameOntoAClaim", "noreplace:1+,link:1+", 0, {}, kFull, kFull, true, true},
    {"RenameOntoAClaimFails", "noreplace:1+,link:1+,replace-claim:1", 2,
     {{"Couldn't rename ", ".\\a.even.bmp2"}}, kFull, kFull, false, true},
    {"PassHeaderRead", "read:6", 2, {{"Couldn't rename ", ".\\a.even.bmp2"}}, kFull, kFull, false,
     true},
    {"SourceOpen", "open-read:1", 2, {{"Couldn't open: ", ".\\a.bmp"}}, -1, -1, true, true},
    {"EvenOpen", "open-write:1", 2, {{"Couldn't create: ", ".\\a.even.bmp2"}}, -1, -1, true, true},
    {"OddOpen", "open-write:2", 2, {{"Couldn't create: ", ".\\a.odd.bmp2"}}, -1, -1, true, true},
    {"OddOpenAndRemove", "open-write:2,remove:1", 2,
     {{"Couldn't remove: ", ".\\a.even.bmp2"}, {"Couldn't create: ", ".\\a.odd.bmp2"}}, 54, -1,
     true, true},
    {"Length", "length:1", 2, {{"Couldn't open: ", ".\\a.bmp"}}, -1, -1, true, true},
    {"HeaderRead", "read:1", 2, {{"Couldn't open: ", ".\\a.bmp"}}, -1, -1, true, true},
    {"FirstRowRead", "read:2", 2, {{"Unexpected end of file: ", ".\\a.bmp"}}, 54, 54, true, true},
    {"LastRowRead", "read:5", 2, {{"Unexpected end of file: ", ".\\a.bmp"}}, kFull, 54 + 8, true,
     true},
    {"EvenHeaderWrite", "write:1", 2, {{"Error writing to: ", ".\\a.even.bmp2"}}, -1, -1, true,
     true},
    {"EvenHeaderWriteAndRemove", "write:1,remove:1", 2,
     {{"Couldn't remove: ", ".\\a.even.bmp2"}, {"Error writing to: ", ".\\a.even.bmp2"}}, 0, -1,
     true, true},
    {"OddHeaderWrite", "write:2", 2, {{"Error writing to: ", ".\\a.odd.bmp2"}}, -1, -1, true, true},
    {"EvenFirstRowWrite", "write:3", 2, {{"Error writing to: ", ".\\a.even.bmp2"}}, 54, 54, true,
     true},
    {"OddFirstRowWrite", "write:4", 2, {{"Error writing to: ", ".\\a.odd.bmp2"}}, 54 + 8, 54, true,
     true},
    {"EvenLastRowWrite", "write:5", 2, {{"Error writing to: ", ".\\a.even.bmp2"}}, 54 + 8,
     54 + 8, true, true},
    {"OddLastRowWrite", "write:6", 2, {{"Error writing to: ", ".\\a.odd.bmp2"}}, kFull, 54 + 8,
     true, true},
    {"SourceClose", "close:1", 2, {{"Couldn't open: ", ".\\a.bmp"}}, kFull, kFull, true, true},
    {"EvenClose", "close:2", 2, {{"Error writing to: ", ".\\a.even.bmp2"}}, kFull, kFull, true,
     true},
    {"OddClose", "close:3", 2, {{"Error writing to: ", ".\\a.odd.bmp2"}}, kFull, kFull, true, true},
};

class FaultRows : public Faults, public testing::WithParamInterface<FaultRow> {};

TEST_P(FaultRows, LinesStatusAndTree) {
  const FaultRow& row = GetParam();
  Put("a.bmp", kFrame);
  for (int i = 0; i < row.others; ++i) Put("n" + std::to_string(i), std::string());
  Tree expected = Snapshot();
  const RunResult r = RunFaults(row.schedule, {"a"});
  std::string out;
  for (const auto& [message, subject] : row.lines) out += Diag(message, subject);
  ExpectRun(r, row.status, out);
  EXPECT_FALSE(fired_.empty()) << "no fault fired";
  auto add = [&](const char* stem, const Bytes& full, long size, bool final) {
    if (size >= 0) expected[std::string(stem) + (final ? ".bmp" : ".bmp2")] = File(Truncated(full, size));
  };
  add("a.even", ExpectedEven(kFrame), row.even, row.evenFinal);
  add("a.odd", ExpectedOdd(kFrame), row.odd, row.oddFinal);
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultRows, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<FaultRow>& i) {
                           return std::string(i.param.name);
                         });

// The endings a real run meets, with no fault injected: a frame rejected
// for its header, a final name taken, and more outputs in one folder than
// the flushes that go at once. Each closes every descriptor it opened.
TEST_F(Faults, RealFailuresLeaveNoDescriptorOpen) {
  Tree expected;
  for (int f = 0; f < 20; ++f) {
    const std::string frame = "t/d0/f" + std::to_string(f) + ".bmp";
    Put(frame, kFrame);
    AddOutputs(expected, frame, kFrame);
  }
  Put("t/d1/a.bmp", kFrame);
  MakeDir("t/d1/a.even.bmp");
  Put("t/d1/b.bmp", std::string("BM, but no bitmap"));
  for (const auto& [name, node] : Snapshot()) expected[name] = node;
  expected["t/d1/a.even.bmp2"] = File(ExpectedEven(kFrame));
  expected["t/d1/a.odd.bmp"] = File(ExpectedOdd(kFrame));
  ExpectRun(RunFaults("", {"t"}), 2,
            Diag("Unsupported bitmap file: ", ".\\t\\d1\\b.bmp") +
                Diag("Must be 24bpp, uncompressed, xmax 4000, ymin 2.: ", ".\\t\\d1\\b.bmp") +
                Diag("Couldn't rename ", ".\\t\\d1\\a.even.bmp2"));
  ExpectTree(Snapshot(), expected);
}

// A schedule that names no fault point would test nothing and pass.
TEST_F(Faults, UnknownPointIsRefused) {
  Put("a.bmp", MakeBmp(2, 2));
  const Tree before = Snapshot();
  const RunResult r = RunFaults("flush:1", {"a"});
  EXPECT_EQ(r.status, 70);
  EXPECT_EQ(r.err, "FIELDSPLIT_FAULTS: no such fault point: flush:1\n");
  ExpectTree(Snapshot(), before);
}

TEST_F(Faults, ClaimNeverTakesATakenName) {
  const Bytes frame = MakeBmp(2, 4);
  Put("a.bmp", frame);
  Put("a.even.bmp", std::string("a file the user keeps"));
  Tree expected = Snapshot();
  expected["a.even.bmp2"] = File(ExpectedEven(frame));
  expected["a.odd.bmp"] = File(ExpectedOdd(frame));
  ExpectRun(RunFaults("noreplace:1+,link:1+", {"a"}), 2, Diag("Couldn't rename ", ".\\a.even.bmp2"));
  ExpectTree(Snapshot(), expected);
}

// The old name's unlink refused after a rename by link: the link is undone,
// and the output keeps its pending name.
TEST_F(Faults, RefusedUnlinkUndoesTheLink) {
  if (!FileSystemShowsSecondNames()) GTEST_SKIP() << "no rename by link here";
  const Bytes frame = MakeBmp(2, 4);
  Put("a.bmp", frame);
  Tree expected = Snapshot();
  expected["a.even.bmp2"] = File(ExpectedEven(frame));
  expected["a.odd.bmp"] = File(ExpectedOdd(frame));
  ExpectRun(RunFaults("noreplace:1+,unlink-old:1", {"a"}), 2, Diag("Couldn't rename ", ".\\a.even.bmp2"));
  EXPECT_FALSE(fired_.empty()) << "no fault fired";
  ExpectTree(Snapshot(), expected);
}

// The pass judges each output through the open its rename holds: on a share
// every open is round trips, and a second one in another mode can recall the
// client's delegation.
TEST_F(Faults, PassOpensNoOutputOfItsOwn) {
  const Bytes frame = MakeBmp(2, 4);
  Put("a.bmp", frame);
  Tree expected = Snapshot();
  expected["a.even.bmp"] = File(ExpectedEven(frame));
  expected["a.odd.bmp"] = File(ExpectedOdd(frame));
  ExpectRun(RunFaults("open-read:2+", {"a"}), 0, "");
  EXPECT_EQ(fired_, std::vector<std::string>{}) << "the pass opened an output to read it";
  ExpectTree(Snapshot(), expected);
}

// A next-entry request that fails stops the walk as a failure; the pass
// still gives what was written its final names.
TEST_F(Faults, WalkNextEntryFailureIsAFailure) {
  Put("a.bmp", kFrame);
  Put("b.bmp", kFrame);
  Tree expected = Snapshot();
  AddOutputs(expected, "a.bmp", kFrame);
  ExpectRun(RunFaults("find-next:1", {"*.bmp", "-v"}), 2,
            Diag("Splitting: ", "a.bmp") + Diag("Couldn't get attributes of ", "*.bmp"));
  ExpectTree(Snapshot(), expected);
}

// A folder read in several batches, as a large one is (the fault build
// shrinks the batch to 40 bytes of names and index: ".", "..", then two
// names of six characters, or a few of pending outputs), whose listing fails
// at the first read of a later batch, after names were handed out: in the
// walk, what was handed out is split and renamed, and the folder is
// reported; in the pass, what was handed out is renamed, and the pass
// reports its folder. Each read is one entry, and the end one more.
TEST_F(Faults, ListingThatFailsInALaterBatchIsAFailure) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in d, whole frames or whole outputs
    int read;  // the first read of the later batch
    std::string out;
    std::vector<std::string> renamed;  // of the outputs put there
  };
  const Case cases[] = {
      // "d" at the top: reads 1-4; d's first batch, ten entries: 5-15, its
      // second from 16.
      {"the walk's own", {"f0.bmp", "f1.bmp", "f2.bmp", "f3.bmp", "f4.bmp", "f5.bmp", "f6.bmp", "f7.bmp"},
       16,
       Diag("Searching ", ".\\d") + Diag("Splitting: ", "f0.bmp") + Diag("Splitting: ", "f1.bmp") +
           Diag("Couldn't get attributes of ", "d"),
       {}},
      // The walk of d reads its six entries (7 reads) in three batches: 5-25;
      // the pass's first batch, a's two outputs: 26-32, its second from 33.
      {"the pass's", {"a.even.bmp2", "a.odd.bmp2", "b.even.bmp2", "b.odd.bmp2"}, 33,
       Diag("Searching ", ".\\d") + Diag("Couldn't rename ", ".\\d\\"), {"a.even.bmp2", "a.odd.bmp2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    for (const std::string& file : c.files) {
      const bool output = file.back() == '2';
      Put("d/" + file, !output ? kFrame : file[2] == 'e' ? ExpectedEven(kFrame) : ExpectedOdd(kFrame));
    }
    Tree expected = Snapshot();
    for (const std::string& file : c.renamed) {
      expected["d/" + file.substr(0, file.size() - 1)] = expected["d/" + file];
      expected.erase("d/" + file);
    }
    if (c.renamed.empty()) {
      AddOutputs(expected, "d/f0.bmp", kFrame);
      AddOutputs(expected, "d/f1.bmp", kFrame);
    }
    const std::string schedule = "list-read:" + std::to_string(c.read);
    const fs::path log = root_ / "faults.log";
    fs::remove(log);
    const RunResult r = RunCommand(FaultsCommand(), {"d", "-v"},
                                   {.environment = {"FIELDSPLIT_FAULTS=" + schedule,
                                                    "FIELDSPLIT_FAULTS_LOG=" + log.string(),
                                                    "FIELDSPLIT_LISTING_BATCH=40"}});
    ExpectRun(r, 2, c.out);
    std::ifstream in(log);
    std::string fired((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(fired, schedule + "\n");
    ExpectTree(Snapshot(), expected);
  }
}

TEST_F(Faults, AttributeFailureLeavesTheRestOfTheDirectory) {
  Put("d/a.bmp", kFrame);
  Put("d/b.bmp", kFrame);
  Put("e.bmp", kFrame);
  Tree expected = Snapshot();
  AddOutputs(expected, "d/a.bmp", kFrame);
  // "*" lists ".", ".." and d (calls 1-3); d lists ".", ".." and a.bmp
  // (4-6), then b.bmp (7). e.bmp, after d at the top, is not visited either.
  ExpectRun(RunFaults("attributes:7", {"*", "-v"}), 2,
            Diag("Searching ", ".\\d") + Diag("Splitting: ", "a.bmp") +
                Diag("Couldn't get attributes of ", "b.bmp"));
  ExpectTree(Snapshot(), expected);
}

// An entry removed between its listing and its attribute query (another
// run's rename; an NFS client's silly rename ending) is passed over without
// a line, in the walk and in the pass, and the rest is handled as usual.
// An output this run wrote is held from its creation to its rename, so no
// other run's pass renames it: one gone before its pass is lost, and the
// pass reports it.
TEST_F(Faults, EntryGoneBeforeItsQueryIsPassedOver) {
  struct Case {
    const char* name;
    const char* args;
    int call;  // of the attribute query, in the order of the comment below
    int status;
    const char* line;  // the pass's, about the output gone
  };
  // "*.bmp" lists a.bmp and b.bmp (queries 1, 2); the pass lists a's two
  // outputs, then b's (3-6). "*.bmp2" lists a's two outputs left by another
  // run, which it passes over (1, 2), and its pass lists them (3, 4).
  for (const Case& c : {Case{"a frame in the walk", "*.bmp", 1, 0, nullptr},
                        Case{"another run's pending output in the pass", "*.bmp2", 4, 0, nullptr},
                        Case{"this run's own output in the pass", "*.bmp", 4, 2, ".\\a.odd.bmp2"}}) {
    SCOPED_TRACE(c.name);
    if (c.status != 0 && !FileSystemHoldsOutputsUntilTheirPass()) continue;  // let go at its close here
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    Put("a.bmp", kFrame);
    Tree expected = {{"a.bmp", File(kFrame)}, {"a.even.bmp", File(ExpectedEven(kFrame))}};
    if (std::string(c.args) == "*.bmp2") {
      Put("a.even.bmp2", ExpectedEven(kFrame));
      Put("a.odd.bmp2", ExpectedOdd(kFrame));
    } else {
      Put("b.bmp", MakeBmp(3, 3));
      expected["b.bmp"] = File(MakeBmp(3, 3));
      AddOutputs(expected, "b.bmp", MakeBmp(3, 3));
    }
    if (c.call == 1) {
      expected.erase("a.bmp");
      expected.erase("a.even.bmp");
    }
    ExpectRun(RunFaults("vanish:" + std::to_string(c.call), {c.args}), c.status,
              c.line != nullptr ? Diag("Couldn't rename ", c.line) : "");
    EXPECT_EQ(fired_, std::vector<std::string>{"vanish:" + std::to_string(c.call)});
    ExpectTree(Snapshot(), expected);
  }
}

using Sources = std::vector<std::pair<std::string, Bytes>>;

// Every pending and final output name of the sources.
std::set<std::string> OutputNamesOf(const Sources& sources) {
  std::set<std::string> names;
  for (const auto& [path, bytes] : sources) {
    const std::string base = path.substr(0, path.size() - 4);
    for (const char* ending : {".even.bmp", ".even.bmp2", ".odd.bmp", ".odd.bmp2"}) {
      names.insert(base + ending);
    }
  }
  return names;
}

// The sources hold what they held, and every other file is one of allowed.
void ExpectSourcesKeptAndOnlyOutputs(const Tree& tree, const Sources& sources,
                                     const std::set<std::string>& allowed) {
  for (const auto& [name, node] : tree) {
    if (node.kind == 'd') continue;
    bool isSource = false;
    for (const auto& [path, bytes] : sources) {
      if (name == path) {
        isSource = true;
        EXPECT_EQ(node.bytes, AsString(bytes)) << "source changed: " << name;
      }
    }
    EXPECT_TRUE(isSource || allowed.count(name) == 1) << "unexpected file: " << name;
  }
}

// Every operation failed at every call it makes, one run each: whatever
// fails, the run ends with a status, no exception escapes, the sources are
// unchanged, nothing outside the output names appears, and no descriptor is
// left open.
TEST_F(Faults, SweepEveryOperationAtEveryCall) {
  const Sources sources = {
      {"top/a.bmp", MakeBmp(2, 4, 1)},
      {"top/b.BMP", MakeBmp(3, 3, 2)},
      {"top/sub/c.bmp", MakeBmp(1, 5, 3)},
      {"top/sub/deep/d.bmp", MakeBmp(4, 2, 4)},
  };
  const std::set<std::string> allowed = OutputNamesOf(sources);
  int runs = 0;
  for (const char* op : {"find-first", "find-next", "list-read", "attributes", "open-read", "open-write",
                         "length", "read", "write", "rename", "remove", "close", "hold", "flush-outputs",
                         "flush-renames", "flush-soon"}) {
    for (int n = 1;; ++n) {
      fs::remove_all(Path("top"));
      for (const auto& [path, bytes] : sources) Put(path, bytes);
      const std::string schedule = std::string(op) + ":" + std::to_string(n);
      SCOPED_TRACE(schedule);
      const RunResult r = RunFaults(schedule, {"top", "-v"});
      ++runs;
      EXPECT_TRUE(r.status == 0 || r.status == 2) << "status " << r.status;
      EXPECT_EQ(r.err, "");
      ExpectSourcesKeptAndOnlyOutputs(Snapshot(), sources, allowed);
      if (fired_.empty()) break;
      // A listing that fails at any of its calls, or a hold, is a failure.
      EXPECT_EQ(r.status, 2) << "a fault of " << op << " went unreported";
    }
  }
  RecordProperty("runs", runs);
}

// Every platform operation, those that model a file system lacking a call
// included. A listing's reads, one per entry, are swept in the program's
// sweep above: the finish lists through the same calls, and its rows in the
// finish's own tests fail the first read and a later one.
const char* const kEveryOperation[] = {
    "find-first", "find-next", "attributes", "open-read", "open-write", "length", "read",
    "write", "rename", "remove", "close", "hold", "flush-outputs", "flush-renames",
    "noreplace", "link", "replace-claim", "unlink-old", "flush-soon"};

// The finish command's statuses for a frame or a folder it could not finish,
// and for a command line it refuses.
constexpr int kFinishFailed = 2;
constexpr int kFinishRefused = 1;

// The finish command over what a dead run left, every operation failed at
// every call it makes, one run each: either it refuses at the start, in one
// line, before it touches anything, or it ends with its summary and a
// status; no exception escapes, the sources are unchanged, nothing but
// output names appears, no descriptor is left open, and where it says the
// tree is complete, it is.
TEST_F(Faults, FinishSweepEveryOperationAtEveryCall) {
  const Bytes a = MakeBmp(2, 4, 1), b = MakeBmp(3, 3, 2), c = MakeBmp(1, 5, 3), d = MakeBmp(4, 2, 4);
  // a lacks both outputs; b's pending pair is whole and needs only the pass;
  // c's even output was cut short; d was finished.
  const Sources sources = {
      {"top/a.bmp", a}, {"top/b.BMP", b}, {"top/sub/c.bmp", c}, {"top/sub/d.bmp", d}};
  const std::vector<std::pair<std::string, Bytes>> leftovers = {
      {"top/b.even.bmp2", ExpectedEven(b)},
      {"top/b.odd.bmp2", ExpectedOdd(b)},
      {"top/sub/c.even.bmp2", Truncated(ExpectedEven(c), 60)},
      {"top/sub/d.even.bmp", ExpectedEven(d)},
      {"top/sub/d.odd.bmp", ExpectedOdd(d)}};
  Tree complete;
  const std::set<std::string> allowed = OutputNamesOf(sources);
  for (const auto& [path, bytes] : sources) {
    complete[path] = File(bytes);
    AddOutputs(complete, path, bytes);
  }
  complete["top/sub"] = Node{'d', ""};
  complete["top"] = Node{'d', ""};
  int runs = 0;
  for (const char* op : kEveryOperation) {
    for (int n = 1;; ++n) {
      fs::remove_all(Path("top"));
      for (const auto& [path, bytes] : sources) Put(path, bytes);
      for (const auto& [path, bytes] : leftovers) Put(path, bytes);
      const std::string schedule = std::string(op) + ":" + std::to_string(n);
      SCOPED_TRACE(schedule);
      const Tree before = Snapshot();
      const RunResult r = RunFaults(schedule, {"-j", "1", "top"}, FinishFaultsCommand());
      ++runs;
      if (!r.err.empty()) {
        // DIR itself could not be looked at.
        EXPECT_EQ(r.status, kFinishRefused);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(" top"), std::string::npos) << r.err;
        ExpectTree(Snapshot(), before);
        if (fired_.empty()) break;
        continue;
      }
      EXPECT_TRUE(r.status == 0 || r.status == kFinishFailed) << "status " << r.status << "\n" << r.out;
      std::string lastLine = r.out.substr(0, r.out.find_last_not_of('\n') + 1);
      lastLine.erase(0, lastLine.rfind('\n') + 1);
      EXPECT_EQ(lastLine.rfind("fieldsplit-finish: ", 0), 0u) << "no summary last:\n" << r.out;
      const Tree after = Snapshot();
      ExpectSourcesKeptAndOnlyOutputs(after, sources, allowed);
      if (r.status == 0) ExpectTree(after, complete);
      if (fired_.empty()) break;
    }
  }
  RecordProperty("runs", runs);
}

// d/f.bmp: the pass of the run that died renamed its even output, and its
// odd output is whole under its pending name. The finish claims f.even.bmp2,
// finds nothing to split, and removes the empty claim; until that removal it
// holds the claim, so no other finish claims it and splits into the file
// about to go, and no pass judges it cut short.
TEST_F(Faults, FinishHoldsItsClaimUntilItIsRemoved) {
  const Bytes f = MakeBmp(2, 4);
  Put("d/f.bmp", f);
  Put("d/f.even.bmp", ExpectedEven(f));
  Put("d/f.odd.bmp2", ExpectedOdd(f));
  Tree expected = Snapshot();
  expected.erase("d/f.odd.bmp2");
  AddOutputs(expected, "d/f.bmp", f);
  int looks = 0;
  RunOptions options;
  options.environment = {"FIELDSPLIT_PAUSE=remove:1"};
  options.whenPaused = [&] {
    ++looks;
    const int fd = open(Path("d/f.even.bmp2").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << "the claim went before its removal";
    EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0) << "the claim was let go before its removal";
    close(fd);
  };
  const RunResult r = RunCommand(FinishFaultsCommand(), {"-j", "1", "d"}, options);
  EXPECT_EQ(looks, 1);
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectTree(Snapshot(), expected);
}

// The program paused between the closes of a frame's two outputs: its even
// output let go, its odd one still held. A finish that meets the frame
// then leaves it to that split, looks at it again once it is let go, and
// never splits it beside it.
TEST_F(Faults, FinishBesideASplitStillHoldingItsOddOutput) {
  const Bytes f = MakeBmp(64, 48, 3);
  Put("d/f.bmp", f);
  Tree expected = Snapshot();
  AddOutputs(expected, "d/f.bmp", f);
  std::future<RunResult> finish;
  RunOptions options;
  // Closes: 1 the source, 2 the even output, 3 the odd one.
  options.environment = {"FIELDSPLIT_PAUSE=close:3"};
  options.whenPaused = [&] {
    finish = std::async(std::launch::async, [this] { return RunCommand(FinishFaultsCommand(), {"-j", "1", "d"}); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  };
  const RunResult program = RunCommand(FaultsCommand(), {"d"}, options);
  ASSERT_TRUE(finish.valid()) << "the program never paused";
  const RunResult r = finish.get();
  // The program's pass may meet the finish's look at the even output.
  EXPECT_TRUE(program.status == 0 || program.status == 2) << program.out;
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectTree(Snapshot(), expected);
}

// Another run's pass, as this test plays it, holds d/f.odd.bmp2 while it
// renames it: first while the finish decides the frame and through its
// first pass, which leaves the frame to the last round, then again just as
// the last round's pass reaches it, after the frame was found free. The
// finish waits for that rename too, and counts the frame done once it has
// its final names.
TEST_F(Faults, FinishLastPassBesideAnotherRunsRename) {
  const Bytes f = MakeBmp(64, 48, 3);
  Put("d/f.bmp", f);
  Put("d/f.even.bmp2", ExpectedEven(f));
  Put("d/f.odd.bmp2", ExpectedOdd(f));
  Tree expected = Snapshot();
  expected.erase("d/f.even.bmp2");
  expected.erase("d/f.odd.bmp2");
  AddOutputs(expected, "d/f.bmp", f);
  const std::string odd = Path("d/f.odd.bmp2");
  auto hold = [&] {
    const int fd = open(odd.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  const int first = hold();
  std::thread renamer;
  int stops = 0;
  RunOptions options;
  // The end of the first round's pass, then the last round's pass.
  options.environment = {"FIELDSPLIT_PAUSE=flush-renames:1,flush-outputs:2"};
  options.whenPaused = [&] {
    if (++stops == 1) {
      close(first);
      return;
    }
    const int again = hold();
    renamer = std::thread([again, odd] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::filesystem::rename(odd, odd.substr(0, odd.size() - 1));
      close(again);
    });
  };
  const RunResult r = RunCommand(FinishFaultsCommand(), {"-j", "1", "d"}, options);
  if (renamer.joinable()) renamer.join();
  if (stops == 0) close(first);
  EXPECT_EQ(stops, 2);
  EXPECT_EQ(r.status, 0) << r.out;
  ExpectTree(Snapshot(), expected);
}

}  // namespace
