// Standard error as a terminal: isatty and its window size.
#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

bool ErrorIsTerminal() { return isatty(STDERR_FILENO) == 1; }

unsigned ErrorColumns() {
  winsize size{};
  // A pseudo-terminal nobody sized says 0.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}
