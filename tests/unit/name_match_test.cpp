#include "name_match.h"

#include <gtest/gtest.h>

TEST(NameMatches, WindowsWildcards) {
  const struct {
    const char* name;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"frame1.bmp", "frame1.bmp", true},
      {"FRAME1.BMP", "frame1.bmp", true},      // ASCII letters ignore case
      {"frame1.bmp", "FRAME1.*", true},
      {"frame1.bmp", "frame1", false},
      {"frame1", "*.*", true},                 // every name, dotless ones too
      {".", "*.*", true},
      {"..", "*", true},
      {"", "*", true},
      {"a.even.bmp2", "*.bmp2", true},
      {"a.even.bmp", "*.bmp2", false},
      {"x.BMP2", "*.bmp2", true},
      {".bmp2", "*.bmp2", true},               // '*' takes an empty run
      {"a1.bmp", "a*.bmp", true},
      {"b1.bmp", "a*.bmp", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"a[1].bmp", "a[1].bmp", true},          // brackets stand for themselves
      {"a1.bmp", "a[1].bmp", false},
      {"aaa", "*a*a*a*", true},
      {"aa", "*a*a*a*", false},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppx", false},
      {"\xC3\xA9t\xC3\xA9.bmp", "\xC3\xA9*.bmp", true},
      {"\xC3\x89t\xC3\xA9.bmp", "\xC3\xA9*.bmp", false},  // only ASCII folds
      // '?' is one character, whatever its length in UTF-8, never a part of one.
      {"\xC3\xA9t\xC3\xA9.bmp", "?t?.bmp", true},                       // été
      {"\xC3\xA9t\xC3\xA9.bmp", "??t??.bmp", false},
      {"\xD0\xBA\xD0\xB0\xD0\xB4\xD1\x80.bmp", "\xD0\xBA\xD0\xB0?\xD1\x80.bmp", true},  // ка?р
      {"\xE6\x97\xA5.bmp", "?.bmp", true},                                // 日
      {"\xE6\x97\xA5.bmp", "*?.bmp", true},
      {"\xE6\x97\xA5.bmp", "*??.bmp", false},
      {"\xF0\x9F\x8E\x9E", "?", true},                                    // four bytes
      {"\xF0\x9F\x8E\x9E", "??", false},
      {"\xF0\x9F\x8E\x9E", "*?*?", false},
      {"a*b", "a\\*b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " ~ " + c.pattern);
    EXPECT_EQ(NameMatches(c.name, c.pattern), c.matches);
  }
}
