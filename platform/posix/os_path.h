// Translation of the program's backslash paths at the OS call.
#pragma once

#include <string>

inline std::string OsPath(const char* path) {
  std::string os(path);
  for (char& c : os) {
    if (c == '\\') c = '/';
  }
  return os;
}
