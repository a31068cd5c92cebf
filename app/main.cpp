// fieldsplit: framework start, argument rules, exit status.
#include <iostream>

#include "app/command_line.h"
#include "platform/app.h"
#include "walk/search_and_split.h"

namespace {

constexpr int kStatusOk = 0;
constexpr int kStatusRefused = 1;
constexpr int kStatusFailed = 2;

}  // namespace

CWinApp theApp(nullptr);

int main(int argc, char* argv[]) {
  if (!AfxWinInit(GetModuleHandleA(nullptr), nullptr, GetCommandLineA(), 0)) {
    std::cerr << "Fatal Error: MFC initialization failed" << std::endl;
    return kStatusRefused;
  }

  bool verbose = false;
  if (argc == 3 && IsVerboseSwitch(argv[2])) {
    verbose = true;
  } else if (argc != 2) {
    PrintUsage();
    return kStatusRefused;
  }
  return SearchAndSplit(argv[1], verbose) ? kStatusOk : kStatusFailed;
}
