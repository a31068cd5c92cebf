/*
 * Checks the header rules and the output arithmetic on frames built in memory. The shared table
 * drives one acceptance test per row, and the tests after it cover what one changed field cannot:
 * rule order, lengths past 32 bits and a file that is all header. Expected outputs come from
 * ExpectedEven and ExpectedOdd or from numbers worked out by hand. Lengths are passed apart from
 * the bytes, so a test can claim a length its buffer does not have.
 */
#include "split/bitmap_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/bmp.h"
#include "tests/support/header_cases.h"

namespace {

class HeaderAcceptance : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderAcceptance, OneFieldChanged) {
  const HeaderCase& c = GetParam();
  const Bytes file = HeaderCaseBytes(c);
  EXPECT_EQ(CheckBitmapHeader(file.data(), kHeaderBytes, file.size()), c.rule);
}

INSTANTIATE_TEST_SUITE_P(Rules, HeaderAcceptance, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase>& i) {
                           return std::string(i.param.name);
                         });

// Each change breaks an earlier rule than the one before, and the earlier rule is reported
// although the later ones stay broken. With 53 bytes read, even the wrong signature is not
// reached.
TEST(HeaderAcceptance, RulesApplyInOrder) {
  Bytes file = MakeBmp(2, 2);
  PutLE(file, 28, 2, 8);   // bit count
  PutLE(file, 18, 4, 0);   // width, an earlier rule
  EXPECT_EQ(CheckBitmapHeader(file.data(), kHeaderBytes, file.size()), HeaderRule::kWidthTooSmall);
  PutLE(file, 0, 1, 'X');
  EXPECT_EQ(CheckBitmapHeader(file.data(), kHeaderBytes, file.size()), HeaderRule::kSignatureB);
  EXPECT_EQ(CheckBitmapHeader(file.data(), 53, file.size()), HeaderRule::kShortHeader);
}

TEST(HeaderAcceptance, LengthsPast32Bits) {
  Bytes file = MakeBmp(2, 2);
  const ULONGLONG wrapped = (ULONGLONG{1} << 32) + file.size();  // agrees only mod 2^32
  EXPECT_EQ(CheckBitmapHeader(file.data(), kHeaderBytes, wrapped), HeaderRule::kFileSize);
}

TEST(HeaderAcceptance, HeaderOnlyFile) {
  Bytes file = MakeBmp(2, 2);
  file.resize(54);
  // Both size fields must follow the new length: 54 in all, and 54 - 54 = 0 for the rows. The 2x2
  // dimensions stay, as the size is not checked against them.
  PutLE(file, 2, 4, 54);
  PutLE(file, 34, 4, 0);
  EXPECT_EQ(CheckBitmapHeader(file.data(), kHeaderBytes, 54), HeaderRule::kAccepted);
}

TEST(RowStride, RoundsUpToFour) {
  const struct {
    std::int32_t width;
    UINT stride;
  } cases[] = {{1, 4}, {2, 8}, {3, 12}, {4, 12}, {5, 16}, {640, 1920}, {4000, 12000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(RowStride(c.width), c.stride);
  }
}

TEST(SetOutputHeight, RewritesOnlyTheThreeFields) {
  Bytes file = MakeBmp(5, 7);
  const Bytes before = file;
  // Width 5 takes 15 bytes, padded to 16, so four rows make 64 and the file 118.
  SetOutputHeight(file.data(), 4, RowStride(5));
  EXPECT_EQ(GetLE(file, 22, 4), 4u);
  EXPECT_EQ(GetLE(file, 34, 4), 4u * 16);
  EXPECT_EQ(GetLE(file, 2, 4), 4u * 16 + 54);
  for (size_t i = 0; i < 54; ++i) {
    if ((i >= 2 && i < 6) || (i >= 22 && i < 26) || (i >= 34 && i < 38)) continue;
    EXPECT_EQ(file[i], before[i]) << "byte " << i;
  }
}

TEST(SetOutputHeight, SaturatesSizesPast32Bits) {
  Bytes file = MakeBmp(2, 2);
  // 1073741824 rows of 12000 bytes need about 1.3 * 10^13 bytes, so both size fields stop at the
  // 32-bit maximum instead of wrapping, while the height still fits.
  SetOutputHeight(file.data(), 1073741824, RowStride(4000));
  EXPECT_EQ(GetLE(file, 22, 4), 1073741824u);
  EXPECT_EQ(GetLE(file, 34, 4), 0xFFFFFFFFu);
  EXPECT_EQ(GetLE(file, 2, 4), 0xFFFFFFFFu);
}

// A whole output is exactly as long as its bfSize; nothing else is.
TEST(OutputLength, MatchesHeaderOnlyWhenWhole) {
  const Bytes whole = ExpectedOdd(MakeBmp(3, 5));
  struct {
    const char* name;
    size_t length;  // of the file, the first bytes of the whole output
    // bfSize fills bytes 2 to 5, so six must be read before it can be compared; with four, the
    // answer is no.
    UINT read;      // bytes read of its start
    bool matches;
  } cases[] = {
      {"Whole", whole.size(), 6, true},
      {"OneRowShort", whole.size() - 12, 6, false},
      {"HeaderOnly", 54, 6, false},
      {"ShorterThanAHeader", 53, 6, false},
      {"Empty", 0, 0, false},
      {"SizeFieldCutOff", 4, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OutputLengthMatchesHeader(whole.data(), c.read, c.length), c.matches);
  }
  // A header that states a length the file happens to have is whole, even
  // one shorter than the header: no output is.
  Bytes tiny = whole;
  PutLE(tiny, 2, 4, 40);
  // Stated and actual length agree at 40, yet a length below the 54 header bytes is refused.
  EXPECT_FALSE(OutputLengthMatchesHeader(tiny.data(), 6, 40));
  EXPECT_FALSE(OutputLengthMatchesHeader(whole.data(), 6, (ULONGLONG{1} << 32) + whole.size()));
}

// Only this frame's own output header, at no more than the length it states,
// is ever taken for its output: whole at that length, cut short below it.
TEST(OutputFit, OnlyThisFramesOwnHeader) {
  // Five rows cannot be halved, so the even and odd headers state different heights. FitOutput
  // sees only a header and a length, and with an even source height the two outputs would look
  // alike to it.
  const Bytes source = MakeBmp(3, 5);
  const Bytes odd = ExpectedOdd(source);
  BYTE expected[kHeaderBytes];
  OutputHeaderOf(source.data(), false, expected);
  ASSERT_EQ(Bytes(expected, expected + kHeaderBytes), Truncated(odd, kHeaderBytes));
  BYTE expectedEven[kHeaderBytes];
  OutputHeaderOf(source.data(), true, expectedEven);
  ASSERT_EQ(Bytes(expectedEven, expectedEven + kHeaderBytes), Truncated(ExpectedEven(source), kHeaderBytes));
  struct {
    const char* name;
    Bytes file;
    OutputFit fit;
  } cases[] = {
      {"Whole", odd, OutputFit::kWhole},
      {"OneRowShort", Truncated(odd, odd.size() - 12), OutputFit::kCutShort},
      {"HeaderOnly", Truncated(odd, kHeaderBytes), OutputFit::kCutShort},
      {"HeaderCutOff", Truncated(odd, kHeaderBytes - 1), OutputFit::kOther},
      {"Empty", Bytes{}, OutputFit::kOther},
      {"LongerThanStated", [&] { Bytes b = odd; b.push_back(0); return b; }(), OutputFit::kOther},
      {"TheEvenOutput", ExpectedEven(source), OutputFit::kOther},
      {"OtherWidth", ExpectedOdd(MakeBmp(4, 5)), OutputFit::kOther},
      {"OtherWidthCutShort", Truncated(ExpectedOdd(MakeBmp(5, 5)), 60), OutputFit::kOther},
      {"OtherHeight", ExpectedOdd(MakeBmp(3, 7)), OutputFit::kOther},
      {"TheSourceItself", source, OutputFit::kOther},
      {"Text", Bytes(80, 'x'), OutputFit::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands for one read of a header's length: a shorter file gives fewer bytes, such as 53 or 0.
    const UINT read = static_cast<UINT>(std::min<size_t>(c.file.size(), kHeaderBytes));
    EXPECT_EQ(FitOutput(expected, c.file.data(), read, c.file.size()), c.fit);
  }
}

}  // namespace
