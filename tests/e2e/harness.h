// End-to-end fixture: the built program run in a fresh temporary tree.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/platform_conditions.h"
#include "tests/support/bmp.h"

namespace fs = std::filesystem;

// One entry of a tree as the test sees it: its kind and its bytes (a link's
// target for a link).
struct Node {
  char kind;  // 'f' file, 'd' directory, 'l' link, 'p' FIFO
  std::string bytes;
  bool readOnly = false;
  friend bool operator==(const Node&, const Node&) = default;
};
using Tree = std::map<std::string, Node>;

Node File(const Bytes& bytes);
Node File(const std::string& text);

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  long fileSizeLimit = -1;  // RLIMIT_FSIZE for the child, in bytes
  std::string directory;    // relative to the tree; the tree itself when empty
  std::vector<std::string> environment;  // NAME=value pairs added for the child
  // Called each time the child stops itself (the fault build's
  // FIELDSPLIT_PAUSE); the child goes on once it returns.
  std::function<void()> whenPaused;
};

// What the program prints: a diagnostic line and the usage text, with the
// line ends of the build under test.
std::string Diag(const std::string& message, const std::string& subject);
// The two lines a frame the program cannot split gets.
std::string Unsupported(const std::string& path);
std::string Lines(const std::vector<std::string>& lines);
std::string UsageText();

class E2E : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  fs::path Path(const std::string& relative) const { return tree_ / relative; }
  void Put(const std::string& relative, const Bytes& bytes);
  void Put(const std::string& relative, const std::string& text);
  void MakeDir(const std::string& relative);
  Bytes Read(const std::string& relative) const;

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {});
  RunResult RunCommand(const std::vector<std::string>& command, const std::vector<std::string>& args,
                       const RunOptions& options = {});
  RunResult RunOnce(const std::vector<std::string>& command, const std::vector<std::string>& args,
                    const RunOptions& options);
  Tree Snapshot() const;

  fs::path root_;
  fs::path tree_;
};

// Compares status and both streams byte for byte, showing control characters.
void ExpectRun(const RunResult& r, int status, const std::string& out, const std::string& err = "");

// Fails with the first differing entry, and the first differing byte of a file.
void ExpectTree(const Tree& actual, const Tree& expected);

// Adds both outputs of the source at relative path to the expected tree, under
// their final names (pending when final is false).
void AddOutputs(Tree& tree, const std::string& source, const Bytes& bytes, bool final = true);

// Another process of the build under test holding a file open while it lives:
// for reading with writers denied, or exclusively for writing.
class HeldFile {
 public:
  HeldFile(const fs::path& path, bool write);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool held() const { return held_; }

 private:
  int pid_ = -1;
  int input_ = -1;
  bool held_ = false;
};

// In a forked child: replaces it with the command, or ends it with 127.
[[noreturn]] void ExecWords(std::vector<std::string> words);

// How many trials a randomized stress case makes: full natively; fewer where
// FIELDSPLIT_STRESS=light, as the presets and the file-system matrix set it
// where every run is slow (under an emulator, Wine or FUSE). Each trial
// checks the same things; fewer only look at fewer timings.
int StressTrials(int full, int light);
// False where FIELDSPLIT_STRESS=light: a case that proves nothing there
// beyond what the cheaper cases prove runs natively only.
bool StressInFull();

// The command that runs the program under test, and the one whose framework
// start-up fails.
std::vector<std::string> ProgramCommand();
std::vector<std::string> InitFailsCommand();
// The finish command of the same build, under the same runner.
std::vector<std::string> FinishCommand();
// The program over the fault-injecting platform layer; empty where that build
// does not exist (it is of the POSIX layer).
std::vector<std::string> FaultsCommand();
// The finish command over that layer; empty where FaultsCommand is.
std::vector<std::string> FinishFaultsCommand();
