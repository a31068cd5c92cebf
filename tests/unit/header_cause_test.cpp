/*
 * Feeds byte images of BMP files, valid, altered or of another format, to CheckBitmapHeader and
 * WhyNotAFrame and compares their verdicts. Check and Why pass both functions identical arguments,
 * so a difference in rule can only come from the functions themselves. The parameterized suite
 * goes through the shared acceptance table, the later tests pin exact wording and the order of the
 * rules. The builders write header fields by byte offset, little-endian, and each case starts from
 * fresh bytes, so no state passes between cases.
 */
#include "split/header_cause.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "tests/support/bmp.h"
#include "tests/support/header_cases.h"

namespace {

HeaderRule Check(const Bytes& file) {
  // Counts the header bytes really present: a 20-byte file gives 20, an empty one 0, so that
  // neither function is told of more bytes than the buffer holds. The full length goes along
  // separately as the last argument.
  const UINT read = static_cast<UINT>(std::min<size_t>(file.size(), kHeaderBytes));
  return CheckBitmapHeader(file.data(), read, file.size());
}

HeaderCause Why(const Bytes& file) {
  // Must stay the same computation as in Check, or the tests that compare the two rules would be
  // comparing different inputs.
  const UINT read = static_cast<UINT>(std::min<size_t>(file.size(), kHeaderBytes));
  return WhyNotAFrame(file.data(), read, file.size());
}

// Every row of the acceptance table: the cause names the very rule the
// program rejects on, and says something of it.
class HeaderCauseRules : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderCauseRules, NamesTheRuleThatRejects) {
  const HeaderCase& c = GetParam();
  const Bytes file = HeaderCaseBytes(c);
  const HeaderCause cause = Why(file);
  // Agreement alone would still pass if both functions drifted the same way, so the next line pins
  // the rule to the table as well.
  EXPECT_EQ(cause.rule, Check(file));
  EXPECT_EQ(cause.rule, c.rule);
  EXPECT_FALSE(cause.what.empty());
  EXPECT_FALSE(cause.todo.empty());
  // The clause has to stay on one line, whichever rule it explains.
  EXPECT_EQ(cause.what.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rules, HeaderCauseRules, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase>& i) {
                           // Becomes part of the test's name, so googletest needs it unique within
                           // the table and made of letters and digits.
                           return std::string(i.param.name);
                         });

// Copies by length, not up to a NUL: the TIFF signatures contain a zero byte, which is why their
// callers build the string with an explicit count.
Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes Changed(std::function<void(Bytes&)> change, int width = 2, int height = 2) {
  // The default 2 by 2 image has 70 bytes: two rows of 6 bytes, each padded to 8, behind the
  // 54-byte header. Changing one field leaves the other fields consistent, so the case breaks only
  // the rule it is about.
  Bytes file = MakeBmp(width, height);
  change(file);
  return file;
}

// What an editor writes by default: a 124-byte info header, its rows behind it.
Bytes WithInfoHeader(std::uint32_t size, int bits) {
  // Bytes in a row two pixels wide, rounded up to a multiple of 4: 24 bits give 6, rounded to 8;
  // 32 bits give 8 as it is.
  const size_t stride = (2 * static_cast<size_t>(bits) / 8 + 3) / 4 * 4;
  // Zero-filled, so every header field not written below reads as 0, the colour count among them.
  Bytes file(14 + size + stride * 2, 0);
  file[0] = 'B';
  file[1] = 'M';
  PutLE(file, 2, 4, static_cast<std::uint32_t>(file.size()));
  PutLE(file, 10, 4, 14 + size);
  PutLE(file, 14, 4, size);
  PutLE(file, 18, 4, 2);
  PutLE(file, 22, 4, 2);
  PutLE(file, 26, 2, 1);
  PutLE(file, 28, 2, static_cast<std::uint32_t>(bits));
  // 3 is BI_BITFIELDS, usual for 32 bits. The 32-bit case still expects kBitCount, so the bit
  // count has to be judged before the compression.
  PutLE(file, 30, 4, bits == 32 ? 3 : 0);
  // The true size of the rows, yet not the length less 54: with a 124-byte header and 24 bits the
  // file has 154 bytes, so 16 stands against 100, and the case expects kSizeImage.
  PutLE(file, 34, 4, static_cast<std::uint32_t>(stride * 2));
  return file;
}

// The oldest header, of 12 bytes: 16-bit width and height, read as one
// 32-bit width.
Bytes WithCoreHeader() {
  // Four rows of four 24-bit pixels, 12 bytes each with no padding needed. The 74 bytes in all
  // exceed 54, so the file is not turned away as too short before its width is read.
  Bytes file(14 + 12 + 12 * 4, 0);
  file[0] = 'B';
  file[1] = 'M';
  PutLE(file, 2, 4, static_cast<std::uint32_t>(file.size()));
  PutLE(file, 10, 4, 26);
  PutLE(file, 14, 4, 12);
  PutLE(file, 18, 2, 4);
  // Lands in the upper half of the 32-bit width read at byte 18: 4 + 4 * 65536 = 262148, the width
  // the CoreHeader case expects to see reported.
  PutLE(file, 20, 2, 4);
  PutLE(file, 22, 2, 1);
  PutLE(file, 24, 2, 24);
  return file;
}

struct CauseCase {
  const char* name;
  Bytes file;
  HeaderRule rule;
  const char* what;  // the whole clause
  const char* todo;  // a part of what to do
};

TEST(WhyNotAFrame, SaysWhichRuleAndWhatToDo) {
  // The part expected in the advice wherever converting the image is the cure; other cases look
  // for copying again, scaling or moving the file.
  const char* recipe = "BMP3:frame.bmp";
  // Foreign signatures are padded with 80 bytes to get past the length rule and reach the
  // signature rule. TinyPng leaves the padding out: its 8 bytes fail as kShortHeader, yet the
  // clause must still call it a PNG.
  const CauseCase cases[] = {
      {"Empty", {}, HeaderRule::kShortHeader, "it is empty", "copy it again"},
      {"Png", FromText(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(80, 'x')), HeaderRule::kSignatureB,
       "it is a PNG image, not a BMP", recipe},
      {"TinyPng", FromText(std::string("\x89PNG\r\n\x1a\n", 8)), HeaderRule::kShortHeader,
       "it is a PNG image, not a BMP", recipe},
      {"Jpeg", FromText(std::string("\xff\xd8\xff\xe0", 4) + std::string(80, 'j')), HeaderRule::kSignatureB,
       "it is a JPEG image, not a BMP", recipe},
      {"Gif", FromText("GIF89a" + std::string(80, 'g')), HeaderRule::kSignatureB,
       "it is a GIF image, not a BMP", recipe},
      {"TiffIntel", FromText(std::string("II*\0", 4) + std::string(80, 't')), HeaderRule::kSignatureB,
       "it is a TIFF image, not a BMP", recipe},
      {"TiffMotorola", FromText(std::string("MM\0*", 4) + std::string(80, 't')), HeaderRule::kSignatureB,
       "it is a TIFF image, not a BMP", recipe},
      {"Text", FromText(std::string(80, 'x')), HeaderRule::kSignatureB,
       "it is not a BMP (it does not begin with \"BM\")", recipe},
      {"BaNotBm", Changed([](Bytes& b) { b[1] = 'A'; }), HeaderRule::kSignatureM,
       "it is not a BMP (it does not begin with \"BM\")", recipe},
      {"CutInsideItsHeader", Truncated(MakeBmp(2, 2), 20), HeaderRule::kShortHeader,
       "it is 20 bytes long, shorter than a BMP header (54): it is cut short", "copy it again whole"},
      {"CutShort", Truncated(MakeBmp(2, 2), 62), HeaderRule::kFileSize,
       "it is cut short: its header states 70 bytes, the file holds 62", "copy it again whole"},
      {"Longer",
       [] {
         Bytes b = MakeBmp(2, 2);
         // Adds five bytes while the size field still states 70, so only the length disagrees.
         b.resize(75);
         return b;
       }(),
       HeaderRule::kFileSize, "it is 75 bytes long, longer than the 70 its header states", recipe},
      {"WidthZero", Changed([](Bytes& b) { PutLE(b, 18, 4, 0); }), HeaderRule::kWidthTooSmall,
       "its width is 0, not 1 to 4000", recipe},
      {"Wide", Changed([](Bytes& b) { PutLE(b, 18, 4, 4001); }), HeaderRule::kWidthTooLarge,
       "it is 4001 pixels wide, wider than 4000", "scale it to 4000 pixels wide at most"},
      {"TopDown", Changed([](Bytes& b) { PutLE(b, 22, 4, static_cast<std::uint32_t>(-2)); }),
       HeaderRule::kHeightTooSmall, "it is stored top-down (height -2), not bottom-up", recipe},
      {"OneRow", MakeBmp(2, 1), HeaderRule::kHeightTooSmall,
       "it has 1 row, fewer than 2: it holds no two fields", "move it out of the tree"},
      {"NoRows", Changed([](Bytes& b) { PutLE(b, 22, 4, 0); }), HeaderRule::kHeightTooSmall,
       "it has 0 rows, fewer than 2: it holds no two fields", "move it out of the tree"},
      {"Planes", Changed([](Bytes& b) { PutLE(b, 26, 2, 3); }), HeaderRule::kPlanes,
       "its header states 3 planes, not 1", recipe},
      {"EightBits", Changed([](Bytes& b) { PutLE(b, 28, 2, 8); }), HeaderRule::kBitCount,
       "it has 8 bits per pixel, not 24", recipe},
      {"Rle8", Changed([](Bytes& b) { PutLE(b, 30, 4, 1); }), HeaderRule::kCompression,
       "it is compressed (RLE8), not stored uncompressed", recipe},
      {"UnknownMethod", Changed([](Bytes& b) { PutLE(b, 30, 4, 9); }), HeaderRule::kCompression,
       "it is compressed (method 9), not stored uncompressed", recipe},
      {"SizeImageZero", Changed([](Bytes& b) { PutLE(b, 34, 4, 0); }), HeaderRule::kSizeImage,
       "its image size field states 0 bytes, not its length less 54 (16)", recipe},
      {"RowsFartherOn", Changed([](Bytes& b) { PutLE(b, 10, 4, 58); }, 2, 3), HeaderRule::kAccepted,
       "it is a frame the split accepts", "run again"},
      {"ColourTable", Changed([](Bytes& b) { PutLE(b, 46, 4, 2); }), HeaderRule::kClrUsed,
       "it has a colour table of 2 entries", recipe},
      {"EditorsHeader", WithInfoHeader(124, 24), HeaderRule::kSizeImage,
       "it has a 124-byte info header (what many editors write), not the 40-byte one: its rows start at "
       "byte 138, not right after the 54-byte header",
       recipe},
      {"EditorsHeader32Bits", WithInfoHeader(124, 32), HeaderRule::kBitCount,
       "it has a 124-byte info header (what many editors write), not the 40-byte one: it has 32 bits per "
       "pixel, not 24",
       recipe},
      {"V4Header", WithInfoHeader(108, 24), HeaderRule::kSizeImage,
       "it has a 108-byte info header (what many editors write), not the 40-byte one: its rows start at "
       "byte 122, not right after the 54-byte header",
       recipe},
      {"CoreHeader", WithCoreHeader(), HeaderRule::kWidthTooLarge,
       "it has a 12-byte info header, not the 40-byte one: it is 262148 pixels wide, wider than 4000",
       "scale it"},
  };
  for (const CauseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HeaderCause cause = Why(c.file);
    EXPECT_EQ(cause.rule, Check(c.file));
    EXPECT_EQ(cause.rule, c.rule);
    EXPECT_EQ(cause.what, c.what);
    // Prints the advice on failure, since the comparison itself would show only a position.
    EXPECT_NE(cause.todo.find(c.todo), std::string::npos) << cause.todo;
  }
}

// The rules apply in their order: a source that breaks several is named by
// the first, as the program rejects it.
TEST(WhyNotAFrame, NamesTheFirstRuleBroken) {
  Bytes file = MakeBmp(2, 2);
  PutLE(file, 28, 2, 8);
  // Written after the bit count but judged before it: the order of the rules decides, not the
  // order of the changes.
  PutLE(file, 22, 4, 1);
  EXPECT_EQ(Why(file).what, "it has 1 row, fewer than 2: it holds no two fields");
  // Now 60 bytes against the 70 stated, still past the 54 of the header, so the size rule answers
  // ahead of the height and bit count, both still wrong.
  file.resize(60);
  EXPECT_EQ(Why(file).rule, HeaderRule::kFileSize);
}

}  // namespace
