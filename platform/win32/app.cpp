// The application object; the module handle and command line are Windows' own.
#include "platform/app.h"

#include <cstdio>

namespace {

CWinApp* theApp = nullptr;
// The console's output code page before this process set it; 0 when untouched.
UINT consoleCodePageBefore = 0;

void GiveConsoleItsCodePage() {
  const UINT before = consoleCodePageBefore;
  consoleCodePageBefore = 0;
  if (before != 0) SetConsoleOutputCP(before);
}

BOOL WINAPI GiveBackOnInterrupt(DWORD) {
  GiveConsoleItsCodePage();
  return FALSE;  // the default handler still ends the process
}

}  // namespace

CWinApp::CWinApp(LPCSTR appName) : m_pszAppName(appName) {
  theApp = this;
  // The manifest makes UTF-8 the process's code page, so every name is
  // printed as UTF-8 bytes; a console reads them in its own code page (the
  // OEM one) unless told otherwise. It is told for this run only: the console
  // is the shell's, and gets its own back at the end or on Ctrl+C. A pipe or
  // a file gets the same bytes either way.
  const UINT console = GetConsoleOutputCP();
  if (GetACP() == CP_UTF8 && console != 0 && console != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
    consoleCodePageBefore = console;
    SetConsoleCtrlHandler(GiveBackOnInterrupt, TRUE);
  }
}

CWinApp::~CWinApp() {
  if (theApp == this) theApp = nullptr;
  // What is still buffered was written for UTF-8.
  std::fflush(nullptr);
  GiveConsoleItsCodePage();
}

CWinApp* AfxGetApp() { return theApp; }
