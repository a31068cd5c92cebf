// fieldsplit: framework start, argument rules, exit status.
#include <iostream>

#include "app/command_line.h"
#include "platform/app.h"
#include "walk/front_end.h"
#include "walk/search_and_split.h"

CWinApp theApp(nullptr);

int main(int argc, char* argv[]) {
  if (!StartFrontEnd()) return kStatusRefused;

  bool verbose = false;
  // argc counts the program name, so 3 means ORIG plus one more argument; if that is not the
  // switch, argc != 2 holds below and the command line is refused.
  if (argc == 3 && IsVerboseSwitch(argv[2])) {
    verbose = true;
  } else if (argc != 2) {
    PrintUsage();
    return kStatusRefused;
  }
  return SearchAndSplit(argv[1], verbose) ? kStatusOk : kStatusFailed;
}
