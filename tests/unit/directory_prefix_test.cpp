#include "walk/search_and_split.h"

#include <gtest/gtest.h>

TEST(DirectoryPrefix, UpToTheLastSeparator) {
  const struct {
    const char* name;
    const char* prefix;
  } cases[] = {
      {"C:\\img\\f*.bmp", "C:\\img\\"},
      {"\\f.bmp", "\\"},
      {"..\\img", "..\\"},
      {"f.bmp", ".\\"},
      {"frame1", ".\\"},
      {"", ".\\"},
      {"img/f.bmp", "img/"},           // a slash separates too
      {"a\\b/c", "a\\b/"},
      {"a/b\\c", "a/b\\"},
      {".\\frames\\*.*", ".\\frames\\"},
      {"C:f.bmp", ".\\"},              // a drive's colon does not separate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(DirectoryPrefix(c.name), c.prefix);
  }
}

// A run of trailing separators goes as a whole, but a name made of nothing else is kept.
TEST(DropTrailingSeparators, KeepsSomethingToLookUp) {
  const struct {
    const char* name;
    const char* kept;
  } cases[] = {
      {"shots/", "shots"},   {"shots\\", "shots"}, {"shots\\/\\", "shots"},
      {"a/b/", "a/b"},       {"shots", "shots"},   {"/", "/"},
      {"\\\\", "\\\\"},      {"", ""},             {"./", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(DropTrailingSeparators(c.name), c.kept);
  }
}
