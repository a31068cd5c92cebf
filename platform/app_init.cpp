// Framework start-up, the same on both platforms; kept apart so that a test
// build can link one that fails.
#include "platform/app.h"

BOOL AfxWinInit(HINSTANCE instance, HINSTANCE, LPSTR cmdLine, int) {
  return AfxGetApp() != nullptr && instance != nullptr && cmdLine != nullptr;
}
