// The entries "." and "..", which a listing may hand out and no walk enters.
#pragma once

#include <cstring>

inline bool IsDotOrDotDot(const char* name) {
  return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}
