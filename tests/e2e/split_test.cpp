// One bitmap's acceptance, its two outputs, and every failure a real setup can produce.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/support/header_cases.h"

namespace {

class Split : public E2E {
 protected:
  // Runs "a.bmp" against the tree and expects the given lines, status 2 and
  // the tree as it was plus the given changes.
  void ExpectFailure(const std::string& out, const Tree& expected) {
    ExpectRun(Run({"a.bmp"}), 2, out);
    ExpectTree(Snapshot(), expected);
  }
};

TEST_F(Split, ShapesGiveTheirEvenAndOddRows) {
  const struct {
    int width, height;
  } shapes[] = {{1, 2}, {1, 5}, {2, 2}, {3, 3}, {4, 2}, {4, 3}, {4, 400}, {5, 7}, {4000, 2}};
  Tree expected;
  unsigned seed = 1;
  for (const auto& s : shapes) {
    const std::string name = std::string("w") + std::to_string(s.width) + "h" + std::to_string(s.height) + ".bmp";
    const Bytes frame = MakeBmp(s.width, s.height, seed++);
    Put(name, frame);
    expected[name] = File(frame);
    AddOutputs(expected, name, frame);
  }
  ExpectRun(Run({"w*.bmp"}), 0, "");
  ExpectTree(Snapshot(), expected);

  // Spot checks that do not rely on the helper that built the expectations.
  const Bytes even = Read("w1h5.even.bmp");
  const Bytes odd = Read("w1h5.odd.bmp");
  ASSERT_EQ(even.size(), 66u);
  ASSERT_EQ(odd.size(), 62u);
  EXPECT_EQ(GetLE(even, 22, 4), 3u);
  EXPECT_EQ(GetLE(even, 34, 4), 12u);
  EXPECT_EQ(GetLE(even, 2, 4), 66u);
  EXPECT_EQ(GetLE(odd, 22, 4), 2u);
  EXPECT_EQ(GetLE(odd, 34, 4), 8u);
  EXPECT_EQ(odd.size(), 62u);
  const Bytes source = Read("w1h5.bmp");
  EXPECT_TRUE(std::equal(odd.begin() + 54, odd.begin() + 58, source.begin() + 58));  // row 1
  EXPECT_TRUE(std::equal(even.begin() + 58, even.begin() + 62, source.begin() + 62));  // row 2
}

// The rules' own table: each row breaks one rule or none.
TEST_F(Split, RejectedHeadersGetTwoLinesAndCreateNothing) {
  for (const HeaderCase& c : kHeaderCases) {
    if (c.rule == HeaderRule::kAccepted) continue;
    SCOPED_TRACE(c.name);
    const Bytes frame = HeaderCaseBytes(c);
    Put("a.bmp", frame);
    ExpectFailure(Unsupported(".\\a.bmp"), {{"a.bmp", File(frame)}});
  }
  // The length alone: no header, part of one, or bytes past the stated size.
  for (const Bytes& frame : {Bytes{}, Bytes{'B', 'M'}, Truncated(MakeBmp(3, 4), 53),
                             [] {  // bytes appended after the file was written
                               Bytes b = MakeBmp(3, 4);
                               b.push_back(0);
                               return b;
                             }()}) {
    SCOPED_TRACE(frame.size());
    Put("a.bmp", frame);
    ExpectFailure(Unsupported(".\\a.bmp"), {{"a.bmp", File(frame)}});
  }
}

// A header the rules accept is split: whole where the frame holds the rows
// it announces, else up to the first row missing.
TEST_F(Split, AcceptedHeadersAreSplit) {
  for (const HeaderCase& c : kHeaderCases) {
    if (c.rule != HeaderRule::kAccepted) continue;
    SCOPED_TRACE(c.name);
    fs::remove_all(tree_);
    fs::create_directory(tree_);
    const Bytes frame = HeaderCaseBytes(c);
    Put("a.bmp", frame);
    if (ExpectedEven(frame).empty()) {
      ExpectRun(Run({"a.bmp"}), 2, Diag("Unexpected end of file: ", ".\\a.bmp"));
      EXPECT_EQ(Read("a.bmp"), frame);
      continue;
    }
    Tree expected = {{"a.bmp", File(frame)}};
    AddOutputs(expected, "a.bmp", frame);
    ExpectRun(Run({"a.bmp"}), 0, "");
    ExpectTree(Snapshot(), expected);
  }
}

// A source whose sizes agree with its length but whose height announces
// more rows than it holds: each output keeps the rows read before the first
// missing one, under a header that states them all.
struct ShortSource {
  const char* name;
  int width;
  int stored;     // rows the file holds
  int announced;  // rows its height field states
};

const ShortSource kShortSources[] = {
    {"HeaderOnlyFile", 3, 0, 4},
    {"RowsRunShort", 2, 5, 7},
    {"LastRowMissing", 1, 3, 4},
};

class ShortSources : public Split, public testing::WithParamInterface<ShortSource> {};

TEST_P(ShortSources, EndAtTheFirstRowMissing) {
  const ShortSource& c = GetParam();
  Bytes frame = MakeBmp(c.width, c.stored);
  PutLE(frame, 22, 4, static_cast<std::uint32_t>(c.announced));
  Put("a.bmp", frame);
  const size_t stride = (static_cast<size_t>(c.width) * 3 + 3) / 4 * 4;
  Bytes full = MakeBmp(c.width, c.announced);
  std::copy(frame.begin() + 54, frame.end(), full.begin() + 54);
  Tree expected = {{"a.bmp", File(frame)}};
  expected["a.even.bmp"] = File(Truncated(ExpectedEven(full), 54 + (c.stored + 1) / 2 * stride));
  expected["a.odd.bmp"] = File(Truncated(ExpectedOdd(full), 54 + c.stored / 2 * stride));
  ExpectFailure(Diag("Unexpected end of file: ", ".\\a.bmp"), expected);
}

INSTANTIATE_TEST_SUITE_P(Reads, ShortSources, testing::ValuesIn(kShortSources),
                         [](const testing::TestParamInfo<ShortSource>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(Split, SurplusRowsAndOffBitsAreIgnored) {
  Bytes frame = MakeBmp(2, 6);
  PutLE(frame, 22, 4, 4);     // four rows used, two surplus
  PutLE(frame, 10, 4, 1078);  // never consulted, copied as it is
  Put("a.bmp", frame);
  Bytes used = MakeBmp(2, 4);
  std::copy(frame.begin() + 10, frame.begin() + 14, used.begin() + 10);
  std::copy(frame.begin() + 54, frame.begin() + 54 + 4 * 8, used.begin() + 54);
  Tree expected = {{"a.bmp", File(frame)}};
  AddOutputs(expected, "a.bmp", used);
  ExpectRun(Run({"a.bmp"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Split, EarlierPendingOutputsAreRewritten) {
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  Put("a.even.bmp2", std::string(5000, 'x'));
  Put("a.odd.bmp2", std::string(""));
  Tree expected = {{"a.bmp", File(frame)}};
  AddOutputs(expected, "a.bmp", frame);
  ExpectRun(Run({"a"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

TEST_F(Split, ReadOnlySourceIsSplit) {
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  fs::permissions(Path("a.bmp"), fs::perms::owner_read | fs::perms::group_read);
  Tree expected = Snapshot();
  AddOutputs(expected, "a.bmp", frame);
  ExpectRun(Run({"a.bmp"}), 0, "");
  ExpectTree(Snapshot(), expected);
}

// An output is never more readable than its source: both commands create
// it with the permission bits the source has under the umask, the owner's
// write kept, and in the source's group.
TEST_F(Split, OutputsAreNoMoreReadableThanTheirSource) {
  if (UnderWine()) GTEST_SKIP() << "on Windows a file takes its folder's access";
  if (!FileSystemKeepsModes()) GTEST_SKIP() << "no modes here";
  // SMB as the guest mounts it shows every file as 0755, whatever is asked.
  Put("probe", std::string("probe"));
  struct stat probe {};
  if (chmod(Path("probe").c_str(), 0600) != 0 || stat(Path("probe").c_str(), &probe) != 0 ||
      (probe.st_mode & 07777) != 0600) {
    GTEST_SKIP() << "a file's mode is not kept here";
  }
  fs::remove(Path("probe"));
  const Bytes frame = MakeBmp(2, 2);
  struct Case {
    const char* name;
    mode_t source, mask, output;
  };
  const Case cases[] = {
      {"PrivateUnder022", 0600, 022, 0600},
      {"PrivateUnder077", 0600, 077, 0600},
      {"GroupReadable", 0640, 022, 0640},
      {"OpenUnder077", 0644, 077, 0600},
      {"OpenUnder022", 0644, 022, 0644},
      {"ReadOnly", 0444, 022, 0644},
      {"ExecutableBitsNeverCarried", 0755, 022, 0644},
  };
  struct Command {
    const char* name;
    std::vector<std::string> words;
  };
  const Command commands[] = {{"fieldsplit", ProgramCommand()}, {"fieldsplit-finish", FinishCommand()}};
  // Root may give the source's group to its outputs.
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  for (const Case& c : cases) {
    for (const Command& command : commands) {
      SCOPED_TRACE(std::string(c.name) + " " + command.name);
      fs::remove_all(Path("t"));
      Put("t/a.bmp", frame);
      ASSERT_EQ(chown(Path("t/a.bmp").c_str(), static_cast<uid_t>(-1), group), 0);
      ASSERT_EQ(chmod(Path("t/a.bmp").c_str(), c.source), 0);
      Tree expected = Snapshot();
      AddOutputs(expected, "t/a.bmp", frame);
      const mode_t was = umask(c.mask);
      const RunResult r = RunCommand(command.words, {"t"});
      umask(was);
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      ExpectTree(Snapshot(), expected);
      for (const char* output : {"t/a.even.bmp", "t/a.odd.bmp"}) {
        struct stat st {};
        ASSERT_EQ(stat(Path(output).c_str(), &st), 0) << output;
        EXPECT_EQ(st.st_mode & 07777, c.output) << output;
        EXPECT_EQ(st.st_gid, group) << output;
      }
    }
  }
}

TEST_F(Split, SourceWrittenByAnotherProcessIsNotOpened) {
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  {
    HeldFile writer(Path("a.bmp"), true);
    ASSERT_TRUE(writer.held());
    ExpectRun(Run({"a.bmp"}), 2, Diag("Couldn't open: ", ".\\a.bmp"));
  }
  // Looked at once released: SMB refuses to read a file another holds.
  ExpectTree(Snapshot(), {{"a.bmp", File(frame)}});
}

TEST_F(Split, OutputReadByAnotherProcessIsNeitherOpenedNorEmptied) {
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  Put("a.even.bmp2", std::string("another process's bytes"));
  const Tree before = Snapshot();
  {
    HeldFile reader(Path("a.even.bmp2"), false);
    ASSERT_TRUE(reader.held());
    // Held open, the file keeps its pending name too, as on Windows.
    ExpectRun(Run({"a.bmp"}), 2,
              Diag("Couldn't create: ", ".\\a.even.bmp2") + Diag("Couldn't rename ", ".\\a.even.bmp2"));
  }
  ExpectTree(Snapshot(), before);
}

TEST_F(Split, PosixLockAloneBindsTheNativeBuild) {
  // Cooperating POSIX processes lock with flock; a Windows program under Wine
  // knows only share modes, which the cases above check in both builds.
  if (!PosixLocksBind()) GTEST_SKIP() << "Windows share modes ignore a POSIX lock";
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  const int fd = open(Path("a.bmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  ExpectRun(Run({"a.bmp"}), 2, Diag("Couldn't open: ", ".\\a.bmp"));
  close(fd);
  // Looked at once released: SMB refuses to read a file another holds.
  ExpectTree(Snapshot(), {{"a.bmp", File(frame)}});
}

TEST_F(Split, FifoNamedLikeABitmapIsRefused) {
  if (!FileSystemHasFifos()) GTEST_SKIP() << "no FIFOs here";
  ASSERT_EQ(mkfifo(Path("a.bmp").c_str(), 0644), 0);
  ExpectFailure(FifoSourceLines("a.bmp", ".\\a.bmp"), {{"a.bmp", Node{'p', ""}}});
}

// A FIFO put at a source's name after the source was looked at is never
// opened: the frame read is the file that was looked at. A writer blocked
// on the FIFO would be let through by any open of it for reading.
TEST_F(Split, FifoPutAfterTheLookIsNeverOpened) {
  if (FaultsCommand().empty()) GTEST_SKIP() << "the fault-injecting build is of the POSIX layer";
  if (!FileSystemHasFifos()) GTEST_SKIP() << "no FIFOs here";
  if (access("/proc/self/fd", X_OK) != 0) GTEST_SKIP() << "no /proc here: the window is documented";
  const Bytes frame = MakeBmp(2, 4);
  Put("a.bmp", frame);
  Tree expected;
  AddOutputs(expected, "a.bmp", frame);
  expected.erase("a.bmp");
  expected["a.bmp"] = Node{'p', ""};
  std::atomic<bool> letThrough{false};
  std::thread writer;
  const RunResult r = RunCommand(FaultsCommand(), {"a.bmp"},
                                 {.environment = {"FIELDSPLIT_PAUSE=looked:1"}, .whenPaused = [&] {
                                    fs::remove(Path("a.bmp"));
                                    ASSERT_EQ(mkfifo(Path("a.bmp").c_str(), 0644), 0);
                                    std::atomic<pid_t> tid{0};
                                    writer = std::thread([&, fifo = Path("a.bmp")] {
                                      tid = static_cast<pid_t>(syscall(SYS_gettid));
                                      const int fd = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
                                      letThrough = true;
                                      if (fd >= 0) close(fd);
                                    });
                                    // The program goes on only once the writer waits in its open.
                                    for (int i = 0; i < 5000; ++i) {
                                      const pid_t t = tid.load();
                                      std::ifstream call("/proc/self/task/" + std::to_string(t) + "/syscall");
                                      long number = -1;
                                      if (t != 0 && (call >> number) && number == SYS_openat) break;
                                      std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                    }
                                  }});
  // Read before the writer is let go, as it is now, whatever the program did.
  const bool through = letThrough.load();
  const int reader = open(Path("a.bmp").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer.joinable()) writer.join();
  if (reader >= 0) close(reader);
  EXPECT_FALSE(through) << "the FIFO was opened";
  // The file looked at is read, unlinked as it is by now; a file system
  // that cannot open an unlinked file again (NTFS through FUSE) refuses it.
  if (r.status != 0) {
    ExpectRun(r, 2, Diag("Couldn't open: ", ".\\a.bmp"));
    expected.erase("a.even.bmp");
    expected.erase("a.odd.bmp");
  } else {
    ExpectRun(r, 0, "");
  }
  ExpectTree(Snapshot(), expected);
}

// What stands at a pending name before the run, and what the run leaves there.
struct Obstacle {
  const char* name;
  bool odd;  // at the odd output's name; the even output's otherwise
};

void PrintTo(const Obstacle& o, std::ostream* os) { *os << o.name << (o.odd ? " at odd" : " at even"); }

class Obstacles : public Split, public testing::WithParamInterface<Obstacle> {};

TEST_P(Obstacles, OutputThatCannotBeCreated) {
  const Obstacle& o = GetParam();
  const std::string at = o.odd ? "a.odd.bmp2" : "a.even.bmp2";
  const Bytes frame = MakeBmp(2, 2);
  Put("a.bmp", frame);
  const std::string kind = o.name;
  if (kind == "readonly" && !FileSystemKeepsModes()) GTEST_SKIP() << "no read-only bit here";
  if ((kind == "link" || kind == "dangling") && !FileSystemHasLinks()) {
    GTEST_SKIP() << "no symbolic links here";
  }
  if (kind == "directory") {
    MakeDir(at);
  } else if (kind == "readonly") {
    Put(at, std::string("kept"));
    fs::permissions(Path(at), fs::perms::owner_read);
  } else if (kind == "link") {
    Put("target.txt", std::string("the link's target"));
    fs::create_symlink("target.txt", Path(at));
  } else if (kind == "dangling") {
    fs::create_symlink("missing.txt", Path(at));
  }
  Tree expected = Snapshot();
  std::string out = Diag("Couldn't create: ", ".\\" + at);
  // The finishing pass renames every ".bmp2" entry that is not a directory,
  // but for one named like an output that is not whole: the read-only file
  // is no output of this split, which kept none, so nothing exempts it.
  const PendingLink fate = kind == "link" || kind == "dangling" ? PendingLinkFate(kind == "dangling")
                           : kind == "readonly"                 ? PendingLink::kRefused
                                                                : PendingLink::kRenamed;
  if (kind != "directory" && fate == PendingLink::kRenamed) {
    expected[at.substr(0, at.size() - 1)] = expected[at];
    expected.erase(at);
  }
  if (fate == PendingLink::kRefused) out += Diag("Couldn't rename ", ".\\" + at);
  ExpectFailure(out, expected);
}

INSTANTIATE_TEST_SUITE_P(AtEitherName, Obstacles,
                         testing::Values(Obstacle{"directory", false}, Obstacle{"directory", true},
                                         Obstacle{"readonly", false}, Obstacle{"readonly", true},
                                         Obstacle{"link", false}, Obstacle{"link", true},
                                         Obstacle{"dangling", false}, Obstacle{"dangling", true}),
                         [](const testing::TestParamInfo<Obstacle>& i) {
                           return std::string(i.param.name) + (i.param.odd ? "Odd" : "Even");
                         });

// A file-size limit stops the even output's writes: it keeps what was
// written before the limit, and when not even its header could be written
// it is removed and the odd output never made.
struct SizeLimit {
  const char* name;
  long limit;      // RLIMIT_FSIZE in bytes
  long even, odd;  // bytes each output keeps; -1 for none
};

const SizeLimit kSizeLimits[] = {
    {"RowWriteFails", 54 + 2 * 8 + 3, 54 + 2 * 8 + 3, 54 + 2 * 8},  // the third even row cut
    {"HeaderWriteFailureRemovesTheOutput", 20, -1, -1},
};

class SizeLimits : public Split, public testing::WithParamInterface<SizeLimit> {};

TEST_P(SizeLimits, ErrorWritingAndWhatIsKept) {
  const SizeLimit& c = GetParam();
  const Bytes frame = MakeBmp(2, 6);  // stride 8
  Put("a.bmp", frame);
  Tree expected = {{"a.bmp", File(frame)}};
  if (c.even >= 0) expected["a.even.bmp"] = File(Truncated(ExpectedEven(frame), c.even));
  if (c.odd >= 0) expected["a.odd.bmp"] = File(Truncated(ExpectedOdd(frame), c.odd));
  ExpectRun(Run({"a.bmp"}, {.fileSizeLimit = c.limit}), 2, Diag("Error writing to: ", ".\\a.even.bmp2"));
  ExpectTree(Snapshot(), expected);
}

INSTANTIATE_TEST_SUITE_P(UnderAFileSizeLimit, SizeLimits, testing::ValuesIn(kSizeLimits),
                         [](const testing::TestParamInfo<SizeLimit>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
