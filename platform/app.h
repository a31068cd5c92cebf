// The application object and the framework start-up.
#pragma once

#include "win32_surface.h"

class CWinApp {
 public:
  explicit CWinApp(LPCSTR appName = nullptr);
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;
  virtual ~CWinApp();

  LPCSTR m_pszAppName;
};

// The one application object, or null before it is constructed.
CWinApp* AfxGetApp();

// Returns nonzero when the framework is ready: the application object exists
// and the command line could be read. Never throws.
BOOL AfxWinInit(HINSTANCE instance, HINSTANCE prevInstance, LPSTR cmdLine, int showCmd);
