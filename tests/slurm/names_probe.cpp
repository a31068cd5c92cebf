// The program's own names, printed for the cluster scripts' tests to hold
// theirs against: the outputs of a frame named "f.bmp", pending and final,
// then every entry of FOLDER that PATTERN matches, as the program's own
// listing matches it (letter case, dot names and all).
//
//   fieldsplit_names_probe FOLDER PATTERN
#include <cstdio>
#include <cstring>

#include "split/output_names.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fieldsplit_names_probe FOLDER PATTERN\n");
    return 1;
  }
  const CString frame("f.bmp");
  std::printf("pending %s %s\n", static_cast<LPCSTR>(EvenOutputPath(frame)),
              static_cast<LPCSTR>(OddOutputPath(frame)));
  std::printf("final %s %s\n", static_cast<LPCSTR>(EvenFinalPath(frame)),
              static_cast<LPCSTR>(OddFinalPath(frame)));
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA(CString(argv[1]) + "\\" + argv[2], &entry);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) {
      std::printf("match %s\n", entry.cFileName);
    }
  } while (FindNextFileA(find, &entry));
  FindClose(find);
  return 0;
}
