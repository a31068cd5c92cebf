// Prints the program's table of names, one "key=value" line each; given
// folder names, prints instead "walked NAME" or "skipped NAME" for each: what
// a run confined by the frames pattern does with a folder of that name. The
// cluster's copies of these rules are checked against it.
#include <cstdio>

#include "split/output_names.h"

int main(int argc, char** argv) {
  if (argc == 1) {
    for (const NameRule& rule : kNameTable) std::printf("%s=%s\n", rule.key, rule.value);
  }
  for (int i = 1; i < argc; ++i) {
    std::printf("%s %s\n", WalkedByFramesPattern(argv[i]) ? "walked" : "skipped", argv[i]);
  }
  return std::fflush(stdout) == 0 ? 0 : 2;
}
