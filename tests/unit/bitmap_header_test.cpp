#include "split/bitmap_header.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/bmp.h"

namespace {

struct HeaderCase {
  const char* name;
  size_t offset;
  int width;
  std::uint32_t value;
  HeaderRule rule;
};

// A valid 2x2 frame with one field changed per row.
const HeaderCase kHeaderCases[] = {
    {"AsBuilt", 0, 1, 0x42, HeaderRule::kAccepted},
    {"FirstByteNotB", 0, 1, 0x41, HeaderRule::kSignatureB},
    {"SecondByteNotM", 1, 1, 0x4E, HeaderRule::kSignatureM},
    {"FileSizeOneMore", 2, 4, 71, HeaderRule::kFileSize},
    {"FileSizeZero", 2, 4, 0, HeaderRule::kFileSize},
    {"WidthZero", 18, 4, 0, HeaderRule::kWidthTooSmall},
    {"WidthNegative", 18, 4, 0xFFFFFFFF, HeaderRule::kWidthTooSmall},
    {"Width4001", 18, 4, 4001, HeaderRule::kWidthTooLarge},
    {"Width4000", 18, 4, 4000, HeaderRule::kAccepted},  // size is not checked against width
    {"HeightOne", 22, 4, 1, HeaderRule::kHeightTooSmall},
    {"HeightZero", 22, 4, 0, HeaderRule::kHeightTooSmall},
    {"HeightNegative", 22, 4, 0xFFFFFFFE, HeaderRule::kHeightTooSmall},
    {"HeightHuge", 22, 4, 0x7FFFFFFF, HeaderRule::kAccepted},
    {"PlanesTwo", 26, 2, 2, HeaderRule::kPlanes},
    {"PlanesZero", 26, 2, 0, HeaderRule::kPlanes},
    {"BitCount1", 28, 2, 1, HeaderRule::kBitCount},
    {"BitCount8", 28, 2, 8, HeaderRule::kBitCount},
    {"BitCount16", 28, 2, 16, HeaderRule::kBitCount},
    {"BitCount32", 28, 2, 32, HeaderRule::kBitCount},
    {"CompressionRle8", 30, 4, 1, HeaderRule::kCompression},
    {"CompressionBitfields", 30, 4, 3, HeaderRule::kCompression},
    {"SizeImageZero", 34, 4, 0, HeaderRule::kSizeImage},
    {"SizeImageOneMore", 34, 4, 17, HeaderRule::kSizeImage},
    {"ClrUsedOne", 46, 4, 1, HeaderRule::kClrUsed},
    {"OffBitsIgnored", 10, 4, 1078, HeaderRule::kAccepted},
    {"ReservedIgnored", 6, 4, 0xFFFFFFFF, HeaderRule::kAccepted},
    {"InfoSizeIgnored", 14, 4, 12, HeaderRule::kAccepted},
    {"ResolutionIgnored", 38, 4, 0xFFFFFFFF, HeaderRule::kAccepted},
    {"ClrImportantIgnored", 50, 4, 7, HeaderRule::kAccepted},
};

class HeaderAcceptance : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderAcceptance, OneFieldChanged) {
  const HeaderCase& c = GetParam();
  Bytes file = MakeBmp(2, 2);
  PutLE(file, c.offset, c.width, c.value);
  EXPECT_EQ(CheckBitmapHeader(file.data(), kHeaderBytes, file.size()), c.rule);
}

INSTANTIATE_TEST_SUITE_P(Rules, HeaderAcceptance, testing::ValuesIn(kHeaderCases),
                         [](const testing::TestParamInfo<HeaderCase>& i) {
                           return std::string(i.param.name);
                         });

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
  EXPECT_FALSE(OutputLengthMatchesHeader(tiny.data(), 6, 40));
  EXPECT_FALSE(OutputLengthMatchesHeader(whole.data(), 6, (ULONGLONG{1} << 32) + whole.size()));
}

}  // namespace
