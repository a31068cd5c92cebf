#include "finish/causes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A name is printed as it is, or in $'...' quoting where it holds a control
// byte or could be taken for such quoting: one line, read back the same.
TEST(Shown, QuotesOnlyWhatCouldBreakTheLine) {
  const struct {
    const char* name;
    const char* path;
    const char* shown;
  } cases[] = {
      {"Plain", "d/f.bmp", "d/f.bmp"},
      {"WindowsSeparators", "C:\\new\\f.bmp", "C:\\new\\f.bmp"},
      {"Spaces and quotes", "d/it's a \"frame\".bmp", "d/it's a \"frame\".bmp"},
      {"Utf8", "d/\xc3\xa9t\xc3\xa9.bmp", "d/\xc3\xa9t\xc3\xa9.bmp"},
      {"Newline", "d/a\nb.bmp", "$'d/a\\nb.bmp'"},
      {"TabAndReturn", "d/a\tb\r.bmp", "$'d/a\\tb\\r.bmp'"},
      {"OtherControlBytes", "d/\x01\x1f\x7f.bmp", "$'d/\\x01\\x1f\\x7f.bmp'"},
      {"BackslashAndQuoteInsideQuoting", "d\\e/it's\n.bmp", "$'d\\\\e/it\\'s\\n.bmp'"},
      {"LooksQuoted", "$'d/f.bmp'", "$'$\\'d/f.bmp\\''"},
      {"DollarAlone", "d/$f.bmp", "d/$f.bmp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown(c.path), c.shown);
  }
}

// Each job holds a bounded number of descriptors: running out means the
// limit is too low for the jobs, or for one.
TEST(DescriptorAdvice, NamesWhatHelps) {
  EXPECT_EQ(DescriptorAdvice(1, 40), "raise the limit on open files (40 now, ulimit -n), then run again");
  EXPECT_EQ(DescriptorAdvice(8, 1024),
            "run again with a smaller -j (8 frames at once now), or raise the limit on open files (1024 now, "
            "ulimit -n)");
  EXPECT_EQ(DescriptorAdvice(0, 0), "raise the limit on open files (ulimit -n), or run with a smaller -j");
}

}  // namespace
