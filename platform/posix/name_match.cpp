#include "name_match.h"

#include <cstring>

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool NameMatches(const char* name, const char* pattern) {
  // Windows reads "*.*" as every name, dotless ones included.
  if (std::strcmp(pattern, "*.*") == 0) return true;

  // Greedy with one backtrack point: the last '*' seen absorbs one more
  // character each time the rest fails, which keeps this linear in practice.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name != '\0') {
    if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (*pattern != '\0' && (*pattern == '?' || Fold(*pattern) == Fold(*name))) {
      ++pattern;
      ++name;
    } else if (star != nullptr) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  return *pattern == '\0';
}
