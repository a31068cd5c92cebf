// The application object, the module handle and the process's command line.
#include "platform/app.h"

#include <csignal>
#include <string>

namespace {

// Plain data, so that static initialisation cannot overwrite what the loader's
// call below stored.
CWinApp* theApp = nullptr;
int savedArgc = 0;
char** savedArgv = nullptr;
char moduleMarker;

// glibc and the macOS loader hand each initialiser the process's arguments.
__attribute__((constructor)) void CaptureArguments(int argc, char** argv, char**) {
  savedArgc = argc;
  savedArgv = argv;
}

// Quotes a word the way Windows' start-up code splits it again.
void AppendWord(std::string& line, const char* word) {
  std::string w(word);
  if (!w.empty() && w.find_first_of(" \t\"") == std::string::npos) {
    line += w;
    return;
  }
  line += '"';
  size_t slashes = 0;
  for (char c : w) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') line.append(slashes + 1, '\\');
      slashes = 0;
    }
    line += c;
  }
  line.append(slashes, '\\');
  line += '"';
}

}  // namespace

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) {
  theApp = this;
  // A closed standard output or a file-size limit must not kill a run
  // halfway: the failed write is reported like any other.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

CWinApp::~CWinApp() {
  if (theApp == this) theApp = nullptr;
}

CWinApp* AfxGetApp() { return theApp; }

HINSTANCE GetModuleHandleA(LPCSTR moduleName) {
  return moduleName == nullptr ? &moduleMarker : nullptr;
}

LPSTR GetCommandLineA() {
  if (savedArgv == nullptr || savedArgc < 1) return nullptr;
  static std::string line = [] {
    std::string built;
    for (int i = 0; i < savedArgc; ++i) {
      if (i > 0) built += ' ';
      AppendWord(built, savedArgv[i]);
    }
    return built;
  }();
  return line.data();
}
