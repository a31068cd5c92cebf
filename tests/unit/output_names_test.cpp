/*
 * Checks how output names are derived from a source name and recognised again later. A source
 * loses one trailing .bmp and gains .even.bmp2 or .odd.bmp2, its pending name; dropping the last 2
 * gives the final name. Some rules exist both as functions and as wildcard patterns, so those
 * tests put one name through both and require the same answer. No file is touched: the paths are
 * plain text.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "name_match.h"
#include "split/output_names.h"
#include "split/split_bitmap.h"

// The .bmp goes only when the path is longer than four characters: .bmp alone stays whole, while
// the six characters of .\.bmp lose their last four. The suffix matches in any letter case, and
// the part kept is copied as it stands.
TEST(OutputNames, BaseNameAndPendingNames) {
  const struct {
    const char* source;
    const char* even;
    const char* odd;
  } cases[] = {
      {".\\frame1.bmp", ".\\frame1.even.bmp2", ".\\frame1.odd.bmp2"},
      {".\\FRAME1.BMP", ".\\FRAME1.even.bmp2", ".\\FRAME1.odd.bmp2"},
      {".\\mixed.bMp", ".\\mixed.even.bmp2", ".\\mixed.odd.bmp2"},
      {"frame1", "frame1.even.bmp2", "frame1.odd.bmp2"},
      {".bmp", ".bmp.even.bmp2", ".bmp.odd.bmp2"},                // exactly 4 characters
      {"x.bmp.bmp", "x.bmp.even.bmp2", "x.bmp.odd.bmp2"},       // only the last goes
      {".\\.bmp", ".\\.even.bmp2", ".\\.odd.bmp2"},
      {".\\frame1.even.bmp", ".\\frame1.even.even.bmp2", ".\\frame1.even.odd.bmp2"},
      {".\\f.bmp2", ".\\f.bmp2.even.bmp2", ".\\f.bmp2.odd.bmp2"},
      {"a\\b.bmpx", "a\\b.bmpx.even.bmp2", "a\\b.bmpx.odd.bmp2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_STREQ(EvenOutputPath(c.source), c.even);
    EXPECT_STREQ(OddOutputPath(c.source), c.odd);
  }
}

TEST(HasBmpSuffix, LongerThanFourAndEndsInBmp) {
  const struct {
    const char* path;
    bool bitmap;
  } cases[] = {
      {".\\A.BMP", true},  {".\\b.Bmp", true},    {".\\.bmp", true},   {"x.bmp", true},
      {".bmp", false},     {".\\c.bmp2", false},  {".\\d.bmpx", false}, {".\\e.bmp.txt", false},
      {"bmp", false},      {"", false},           {".\\f.bm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HasBmpSuffix(c.path), c.bitmap);
  }
}

TEST(OutputNames, FinalNamesDropThePendingTwo) {
  EXPECT_STREQ(EvenFinalPath(".\\FRAME1.BMP"), ".\\FRAME1.even.bmp");
  EXPECT_STREQ(OddFinalPath("d/f.even.bmp"), "d/f.even.odd.bmp");
}

// Only the last .even.bmp or .odd.bmp is cut, so f.even.even.bmp gives f.even. An accepted name
// may have an empty stem, so the return value, not the stem, tells whether it matched.
TEST(FinalOutputStem, NamedLikeAnOutputInAnyCase) {
  const struct {
    const char* name;
    bool output;
    const char* stem;
  } cases[] = {
      {"f.even.bmp", true, "f"},          {"f.odd.bmp", true, "f"},
      {"F.EVEN.BMP", true, "F"},          {"f.even.even.bmp", true, "f.even"},
      {".even.bmp", true, ""},            {"f.even.bmp2", false, ""},
      {"f.bmp", false, ""},               {"feven.bmp", false, ""},
      {"f.oddbmp", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CString stem;
    EXPECT_EQ(FinalOutputStem(c.name, &stem), c.output);
    if (c.output) {
      EXPECT_STREQ(stem, c.stem);
    }
  }
}

// The folders a run confined to one folder's frames walks: exactly those the
// listing matches with the frames pattern, dot names and letter case included.
TEST(OutputNames, FoldersTheFramesPatternWalks) {
  const struct {
    const char* name;
    bool walked;
  } cases[] = {
      {"shots.bmp", true},  {".bmpdir", true},   {".bmp", true},       {"A.BMP.d", true},
      {"x.bMp2", true},     {"a.b.bmpx", true},  {"bmp", false},       {"shots", false},
      {"x.bm", false},      {"x_bmp", false},    {".", false},         {"..", false},
      {".bm.p", false},     {"x.\xC3\x89MP", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WalkedByFramesPattern(c.name), c.walked);
    // The same answer must come from the wildcard matcher, so a change to the function or to the
    // pattern alone shows up here.
    EXPECT_EQ(NameMatches(c.name, kFramesPattern), c.walked);
  }
}

// The pass lists every pending name, in either letter case, and gives each
// its final name; the table names each rule once.
TEST(OutputNames, PendingNamesThePassLists) {
  for (const char* source : {"f.bmp", "F.BMP", ".bmp", "x.bmp2"}) {
    SCOPED_TRACE(source);
    for (const CString& pending : {EvenOutputPath(source), OddOutputPath(source)}) {
      EXPECT_TRUE(NameMatches(pending, kPendingPattern));
      EXPECT_TRUE(HasPendingOutputSuffix(pending));
      // f.even.bmp2 less its last character is f.even.bmp.
      EXPECT_EQ(FinalName(pending), pending.Left(pending.GetLength() - 1));
    }
    EXPECT_STREQ(FinalName(EvenOutputPath(source)), EvenFinalPath(source));
  }
  for (const char* other : {"f.even.bmp", "f.bmp", "f.bmp2.txt"}) {
    EXPECT_FALSE(NameMatches(other, kPendingPattern)) << other;
  }
  std::set<std::string> keys;
  // The second member of insert's result is false for a key already in the set, so a repeated key
  // fails and is named.
  for (const NameRule& rule : kNameTable) EXPECT_TRUE(keys.insert(rule.key).second) << rule.key;
}
