// A framework start-up that always fails, for testing main's answer to it.
#include "platform/app.h"

BOOL AfxWinInit(HINSTANCE, HINSTANCE, LPSTR, int) { return FALSE; }
