// Holds one file open, as another process would, until its standard input ends.
// "read" opens it for reading and denies writers; "write" opens it exclusively.
#include <cstdio>
#include <cstring>

#include "platform/file.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fieldsplit_hold PATH read|write\n");
    return 1;
  }
  const bool write = std::strcmp(argv[2], "write") == 0;
  CFile file;
  const UINT flags = write ? CFile::modeReadWrite | CFile::shareExclusive
                           : CFile::modeRead | CFile::shareDenyWrite;
  if (!file.Open(argv[1], flags)) {
    std::fprintf(stderr, "cannot open %s\n", argv[1]);
    return 2;
  }
  std::printf("held\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  return 0;
}
