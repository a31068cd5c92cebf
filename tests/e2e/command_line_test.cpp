// The command line ORIG [-v], the usage text, the framework start and exit status.
#include "tests/e2e/harness.h"

namespace {

// Each test starts from a tree holding only frame1.bmp, runs the program, then compares exit
// status, output and the whole directory tree, so a stray or missing file fails as surely as wrong
// text.
class CommandLine : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    Put("frame1.bmp", frame_);
  }
  // The tree after frame1.bmp was split.
  Tree Split() const {
    Tree t = before_;
    AddOutputs(t, "frame1.bmp", frame_);
    return t;
  }
  // Three pixels take 9 bytes, padded to a stride of 12; four rows give each output two, so 54 + 2
  // * 12 = 78 bytes. Must stay declared before before_, whose initializer reads it.
  Bytes frame_ = MakeBmp(3, 4);
  Tree before_ = {{"frame1.bmp", File(frame_)}};
};

TEST_F(CommandLine, RefusedCommandLinesGetTheUsageText) {
  const std::vector<std::vector<std::string>> refused = {
      {},
      {"frame1", "-v", "extra"},
      {"frame1", "-v", "-v"},
      {"frame1", "-"},
      {"frame1", "/"},
      {"frame1", ""},
      {"frame1", "v"},
      {"frame1", "V"},
      {"frame1", "--v"},
      {"frame1", "-x"},
      {"frame1", "+v"},
      {"-v", "frame1"},  // the name is tested as the switch
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(testing::PrintToString(args));
    ExpectRun(Run(args), 1, UsageText());
    // frame1.bmp exists and would match, so an unchanged tree shows that refusal comes before any
    // splitting.
    ExpectTree(Snapshot(), before_);
  }
}

TEST_F(CommandLine, AcceptedSwitchesTurnVerboseOn) {
  // Only the first two characters count: '-' or '/', then v in either case; whatever follows is
  // ignored.
  for (const char* sw : {"-v", "/v", "-V", "/V", "-verbose", "/Vx"}) {
    SCOPED_TRACE(sw);
    ExpectRun(Run({"frame1", sw}), 0, Diag("Splitting: ", "frame1.bmp"));
    ExpectTree(Snapshot(), Split());
    // Outputs left here would hold the final names, and the next switch's run would fail to rename
    // its own.
    for (const char* out : {"frame1.even.bmp", "frame1.odd.bmp"}) fs::remove(Path(out));
  }
}

TEST_F(CommandLine, QuietRunPrintsNothing) {
  ExpectRun(Run({"frame1"}), 0, "");
  ExpectTree(Snapshot(), Split());
}

TEST_F(CommandLine, LoneSwitchIsTheName) {
  ExpectRun(Run({"-v"}), 0, "");
  ExpectTree(Snapshot(), before_);

  const Bytes named = MakeBmp(2, 2, 9);
  Put("-v.bmp", named);
  ExpectRun(Run({"-v", "-v"}), 0, Diag("Splitting: ", "-v.bmp"));
  Tree expected = before_;
  expected["-v.bmp"] = File(named);
  AddOutputs(expected, "-v.bmp", named);
  ExpectTree(Snapshot(), expected);
}

TEST_F(CommandLine, NothingMatchedIsSuccess) {
  ExpectRun(Run({"nothing"}), 0, "");
  // The verbose line is printed per frame, so without a match even -v stays silent.
  ExpectRun(Run({"nothing*", "-v"}), 0, "");
  ExpectTree(Snapshot(), before_);
}

TEST_F(CommandLine, FailureGivesStatusTwo) {
  Put("bad.bmp", std::string("BM not really"));
  ExpectRun(Run({"bad.bmp"}), 2,
            Diag("Unsupported bitmap file: ", ".\\bad.bmp") +
                Diag("Must be 24bpp, uncompressed, xmax 4000, ymin 2.: ", ".\\bad.bmp"));
}

TEST_F(CommandLine, FrameworkFailureIsTheOnlyLine) {
  // One valid command line and two that would otherwise get the usage text: the framework failure
  // comes before the arguments are judged.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"frame1", "-v"}, std::vector<std::string>{},
        std::vector<std::string>{"a", "b", "c"}}) {
    ExpectRun(RunCommand(InitFailsCommand(), args), 1, "",
              ConsoleText("Fatal Error: MFC initialization failed\n"));
    ExpectTree(Snapshot(), before_);
  }
}

}  // namespace
