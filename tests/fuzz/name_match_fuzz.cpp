// Fuzzes the listing's name matcher against a plain recursive reference.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "name_match.h"

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Classic table: match[i][j] says whether name[i..] matches pattern[j..].
bool Reference(const std::string& name, const std::string& pattern) {
  const size_t n = name.size();
  const size_t m = pattern.size();
  std::vector<std::vector<char>> match(n + 1, std::vector<char>(m + 1, 0));
  match[n][m] = 1;
  for (size_t i = n + 1; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      if (pattern[j] == '*') {
        match[i][j] = match[i][j + 1] || (i < n && match[i + 1][j]);
      } else if (i < n && pattern[j] == '?') {
        // One character: its first byte and the continuation bytes after it.
        size_t past = i + 1;
        while (past < n && (static_cast<unsigned char>(name[past]) & 0xC0) == 0x80) ++past;
        match[i][j] = match[past][j + 1];
      } else if (i < n && Fold(pattern[j]) == Fold(name[i])) {
        match[i][j] = match[i + 1][j + 1];
      }
    }
  }
  return match[0][0] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  // Name, a NUL, then the pattern.
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  // The length cap keeps the table small, and input without a NUL has no pattern to try.
  if (cut == std::string::npos || all.size() > 64) return 0;
  const std::string name = all.substr(0, cut);
  std::string pattern = all.substr(cut + 1);
  if (pattern.find('\0') != std::string::npos) return 0;
  const bool got = NameMatches(name.c_str(), pattern.c_str());
  // "*.*" is expected to match every name, even one without a dot, which the table alone would
  // refuse.
  const bool want = pattern == "*.*" || Reference(name, pattern);
  if (got != want) std::abort();
  return 0;
}
