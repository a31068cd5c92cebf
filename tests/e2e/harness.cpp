/*
 * Gives each end-to-end test a fresh directory to fill, runs a program in it as a real child
 * process, and compares exit status, output and resulting files with what the test expects. A test
 * puts its sources under tree_, builds the expected Tree from an earlier Snapshot and AddOutputs,
 * runs the program through RunCommand, then hands a new Snapshot to ExpectTree. Scratch files such
 * as logs belong beside tree_ in root_, where Snapshot does not look. HeldFile runs a second
 * process alongside, for as long as the object lives.
 */
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>

#include "tests/e2e/platform_conditions.h"

namespace {

// Splits at whitespace only and knows no quoting, so a path with a space in it becomes two words.
// Empty text gives an empty vector.
std::vector<std::string> SplitWords(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Makes line ends and other unprintable bytes visible in a failure message: byte 0x07 becomes the
// four characters \x07, which with the terminating null fit in hex.
std::string Printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out;
}

// Where one string is the beginning of the other, the byte named is the shorter one's size: "abc"
// against "abcd" differs at byte 3.
std::string FirstDifference(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::ostringstream s;
  s << "first difference at byte " << i << " (actual size " << a.size() << ", expected "
    << b.size() << ")";
  return s.str();
}

// A directory gets its permissions in the loop body before the iterator steps into it, so even one
// without read permission can be entered. Errors go to ec, as cleanup goes on as far as it can.
void MakeWritable(const fs::path& root) {
  std::error_code ec;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Setting permissions follows a symbolic link, so a link is left alone lest its target,
    // perhaps outside the tree, be changed.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

}  // namespace

Node File(const Bytes& bytes) { return Node{'f', AsString(bytes)}; }
Node File(const std::string& text) { return Node{'f', text}; }

std::string Diag(const std::string& message, const std::string& subject) {
  return ConsoleText("\r\n" + message + subject + "\n");
}

std::string Unsupported(const std::string& path) {
  return Diag("Unsupported bitmap file: ", path) +
         Diag("Must be 24bpp, uncompressed, xmax 4000, ymin 2.: ", path);
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l;
  return all;
}

std::string UsageText() {
  return ConsoleText(
      "Syntax error!\n"
      "Split a N x 400 .BMP into two files for interlacing.\n"
      "args: ORIG [-v]\n"
      "ORIG = Source filename\n"
      "V[erbose] switch displays filenames processed.\n"
      "The result files are named *.even.bmp and *.odd.bmp.\n");
}

std::vector<std::string> ProgramCommand() {
  // The environment variable replaces the runner and the built program together, so a value that
  // needs a runner must name it too.
  const char* command = std::getenv("FIELDSPLIT_COMMAND");
  return SplitWords(command != nullptr ? command : FIELDSPLIT_RUNNER " " FIELDSPLIT_BUILT);
}

// Takes the words by value because execvp wants writable char pointers; they stay valid as words
// is not changed after argv is filled. Never returns.
void ExecWords(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  // Reached only when execvp fails. _exit, unlike exit, leaves out the exit handlers and buffered
  // output that the fork copied from the test process.
  _exit(127);
}

bool StressInFull() {
  const char* stress = std::getenv("FIELDSPLIT_STRESS");
  // An unset variable means full. A misspelt value also runs in full, but fails the test.
  const std::string mode = stress != nullptr ? stress : "full";
  // A misspelt setting would quietly run every trial, or quietly run few.
  EXPECT_TRUE(mode == "full" || mode == "light") << "FIELDSPLIT_STRESS must be full or light, not " << mode;
  return mode != "light";
}

int StressTrials(int full, int light) { return StressInFull() ? full : light; }

std::vector<std::string> FinishCommand() {
  return SplitWords(FIELDSPLIT_RUNNER " " FIELDSPLIT_FINISH_BUILT);
}

// Run directly, without FIELDSPLIT_RUNNER. An empty definition gives no words, by which the fault
// tests know to skip themselves.
std::vector<std::string> FaultsCommand() { return SplitWords(FIELDSPLIT_FAULTS_BUILT); }
std::vector<std::string> FinishFaultsCommand() { return SplitWords(FIELDSPLIT_FINISH_FAULTS_BUILT); }

std::vector<std::string> InitFailsCommand() {
  return SplitWords(FIELDSPLIT_RUNNER " " FIELDSPLIT_INIT_FAILS_BUILT);
}

void E2E::SetUp() {
  std::string templ = (fs::temp_directory_path() / "fieldsplit-e2e-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in templ itself, so templ is read only afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  root_ = templ;
  tree_ = root_ / "tree";
  fs::create_directory(tree_);
}

void E2E::TearDown() {
  // Write bits first, so that a read-only case cannot break the cleanup.
  MakeWritable(root_);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void E2E::Put(const std::string& relative, const Bytes& bytes) { Put(relative, AsString(bytes)); }

// Creates the missing parent folders and replaces a file already there. The stream is a temporary,
// closed at the end of its statement, so the bytes are written out before a program is started.
void E2E::Put(const std::string& relative, const std::string& text) {
  fs::path p = Path(relative);
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void E2E::MakeDir(const std::string& relative) { fs::create_directories(Path(relative)); }

Bytes E2E::Read(const std::string& relative) const {
  std::error_code ec;
  // The failure is recorded but does not stop the test: the caller goes on with empty bytes.
  if (!fs::is_regular_file(Path(relative), ec)) ADD_FAILURE() << "no file " << relative;
  std::string s = Slurp(Path(relative));
  return Bytes(s.begin(), s.end());
}

RunResult E2E::Run(const std::vector<std::string>& args, const RunOptions& options) {
  return RunCommand(ProgramCommand(), args, options);
}

// Forks the child, then collects both its outputs in one poll loop until each pipe reaches its
// end, and only then takes the exit status. Reading both together matters: a child blocked on one
// full pipe while the test waited on the other would never end.
RunResult E2E::RunCommand(const std::vector<std::string>& command,
                          const std::vector<std::string>& args, const RunOptions& options) {
  const fs::path cwd = options.directory.empty() ? tree_ : tree_ / options.directory;
  std::vector<std::string> words = command;
  words.insert(words.end(), args.begin(), args.end());

  // Pipes, not files: a file-size limit on the child must not cut its output.
  int outPipe[2];
  int errPipe[2];
  RunResult result;
  // Close-on-exec keeps these ends out of other children. A test may start a second run while the
  // first is paused; if that run inherited a write end, the first one's pipe would not end until
  // the second exited too.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // A group of its own, led from the test's: a run stopped at a pause is
    // then never in a group the kernel takes for orphaned, which it hangs up
    // (SIGHUP) with its stopped members when another member exits.
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(cwd.c_str()) != 0) _exit(126);
    dup2(in, 0);
    // The copies dup2 makes do not carry the close-on-exec flag, so just these survive into the
    // program.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // putenv keeps the pointer it is given, hence a copy that is never freed; the exec replaces
    // the whole memory anyway.
    for (const std::string& assignment : options.environment) putenv(strdup(assignment.c_str()));
    if (options.fileSizeLimit >= 0) {
      FileSizeLimitInChild();
      // Soft and hard limit are set alike, so an unprivileged program cannot raise its own limit
      // again.
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit),
                   static_cast<rlim_t>(options.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    ExecWords(words);
  }
  // The parent must give up its write ends, or the reads below would never see the end of the
  // output.
  close(outPipe[1]);
  close(errPipe[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork failed";
    close(outPipe[0]);
    close(errPipe[0]);
    return result;
  }

  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int open = 2;
  bool killed = false;
  bool reaped = false;
  int status = 0;
  while (open > 0) {
    // A stopped child causes no event on the pipes, so with a pause callback the loop wakes every
    // 10 ms to look for one. Otherwise once a second is enough to check the deadline.
    if (poll(fds, 2, options.whenPaused ? 10 : 1000) < 0 && errno != EINTR) break;
    if (options.whenPaused && !reaped) {
      int now = 0;
      // WUNTRACED reports a stop as well as an exit. An exit seen here reaps the child, so its
      // status is kept and the final waitpid left out.
      const pid_t seen = waitpid(pid, &now, WNOHANG | WUNTRACED);
      if (seen == pid && WIFSTOPPED(now)) {
        // Whatever the change does, the child goes on and is reaped below.
        try {
          options.whenPaused();
        } catch (const std::exception& e) {
          ADD_FAILURE() << "changing the tree under the paused program failed: " << e.what();
        }
        kill(pid, SIGCONT);
      } else if (seen == pid) {
        reaped = true;
        status = now;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores a negative descriptor, so the other pipe can be read on alone.
        fds[i].fd = -1;
        --open;
      }
    }
    // After the kill the loop still drains the pipes to their end; killed keeps the failure from
    // being reported again, here or as a signal below.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
      ADD_FAILURE() << "the program did not end within two minutes";
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  if (!reaped) waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (!killed) {
    ADD_FAILURE() << "the program was ended by signal " << WTERMSIG(status);
  }
  return result;
}

void ExpectRun(const RunResult& r, int status, const std::string& out, const std::string& err) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(Printable(r.out), Printable(out)) << "standard output";
  EXPECT_EQ(Printable(r.err), Printable(err)) << "standard error";
}

// Records links as themselves, through lstat, and does not descend into linked directories. Keys
// are paths relative to tree_ with forward slashes, such as "d/a.bmp".
Tree E2E::Snapshot() const {
  Tree tree;
  for (auto it = fs::recursive_directory_iterator(tree_); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // A FUSE mount's name for a file removed while still open; it goes when
    // the mount sees the last close, which can come after the process ended.
    if (p.filename().string().rfind(".fuse_hidden", 0) == 0) continue;
    const std::string rel = p.lexically_relative(tree_).generic_string();
    struct stat st;
    lstat(p.c_str(), &st);
    Node node;
    if (S_ISLNK(st.st_mode)) {
      node = Node{'l', fs::read_symlink(p).string()};
    } else if (S_ISDIR(st.st_mode)) {
      node = Node{'d', ""};
    } else if (S_ISFIFO(st.st_mode)) {
      node = Node{'p', ""};
    } else {
      node = Node{'f', Slurp(p)};
    }
    // Only the owner's write bit counts, and a link's own mode is not considered.
    node.readOnly = !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    tree[rel] = node;
  }
  return tree;
}

// Reports every differing name rather than stopping at the first, but for each only the first
// difference in the order kind, bytes, read-only.
void ExpectTree(const Tree& actual, const Tree& expected) {
  for (const auto& [name, node] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) {
      ADD_FAILURE() << "missing from the tree: " << name;
      continue;
    }
    if (it->second.kind != node.kind) {
      ADD_FAILURE() << name << ": kind '" << it->second.kind << "', expected '" << node.kind << "'";
    } else if (it->second.bytes != node.bytes) {
      ADD_FAILURE() << name << ": " << FirstDifference(it->second.bytes, node.bytes);
    } else if (it->second.readOnly != node.readOnly) {
      ADD_FAILURE() << name << ": read-only " << it->second.readOnly << ", expected " << node.readOnly;
    }
  }
  for (const auto& [name, node] : actual) {
    if (expected.find(name) == expected.end()) ADD_FAILURE() << "unexpected in the tree: " << name;
  }
}

// Adds the two outputs expected of source, replacing entries of the same name. The suffix is
// matched in any case: "top/b.BMP" gives "top/b.even.bmp" and "top/b.odd.bmp", or the same ending
// in ".bmp2" when final is false.
void AddOutputs(Tree& tree, const std::string& source, const Bytes& bytes, bool final) {
  std::string base = source;
  // Every full path has a directory prefix, so a bare ".bmp" loses its suffix too.
  if (base.size() >= 4) {
    std::string tail = base.substr(base.size() - 4);
    for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (tail == ".bmp") base.resize(base.size() - 4);
  }
  const std::string ending = final ? ".bmp" : ".bmp2";
  tree[base + ".even" + ending] = File(ExpectedEven(bytes));
  tree[base + ".odd" + ending] = File(ExpectedOdd(bytes));
}

// Starts the helper and returns once it has printed "held" or its output has ended, so a test must
// check held_ before relying on the file being held.
HeldFile::HeldFile(const fs::path& path, bool write) {
  std::vector<std::string> words = SplitWords(FIELDSPLIT_RUNNER " " FIELDSPLIT_HOLD_BUILT);
  words.push_back(path.string());
  words.push_back(write ? "write" : "read");
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    ExecWords(words);
  }
  close(in[0]);
  close(out[1]);
  input_ = in[1];
  // Ready once it says so; its C runtime may end the line with "\r\n".
  std::string said;
  // Read byte by byte, so that the wait ends with the word itself and not with a filled buffer.
  char c;
  while (said.find("held") == std::string::npos && read(out[0], &c, 1) == 1) said += c;
  close(out[0]);
  held_ = said.find("held") != std::string::npos;
}

HeldFile::~HeldFile() {
  // Closing the pipe ends the helper's standard input; this must come before waitpid, which blocks
  // until the helper exits.
  if (input_ >= 0) close(input_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}
