#include "name_match.h"

#include <cstring>

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Past one character of a UTF-8 name: a byte and the continuation bytes after
// it. '?' stands for a letter whatever its length, as Windows matches "ка?р"
// to "кадр", never for a part of one.
const char* PastCharacter(const char* name) {
  ++name;
  while ((static_cast<unsigned char>(*name) & 0xC0) == 0x80) ++name;
  return name;
}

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
    } else if (*pattern == '?') {
      ++pattern;
      name = PastCharacter(name);
    } else if (*pattern != '\0' && Fold(*pattern) == Fold(*name)) {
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
