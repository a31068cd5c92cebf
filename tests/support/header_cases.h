// The header acceptance rules as one table: the unit test checks the rule
// each row breaks, and the end-to-end suite runs the program on each row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "split/bitmap_header.h"
#include "tests/support/bmp.h"

struct HeaderCase {
  const char* name;  // becomes the test name: letters and digits only
  std::size_t offset;
  int width;  // 1, 2 or 4 bytes, little-endian
  std::uint32_t value;
  HeaderRule rule;
};

// The frame every row changes: 2x2, 70 bytes, 16 of them rows.
inline Bytes HeaderCaseFrame() { return MakeBmp(2, 2); }

inline Bytes HeaderCaseBytes(const HeaderCase& c) {
  Bytes file = HeaderCaseFrame();
  PutLE(file, c.offset, c.width, c.value);
  return file;
}

// One field of the frame changed per row.
inline constexpr HeaderCase kHeaderCases[] = {
    {"AsBuilt", 0, 1, 0x42, HeaderRule::kAccepted},
    {"FirstByteNotB", 0, 1, 0x41, HeaderRule::kSignatureB},
    {"SecondByteNotM", 1, 1, 0x4E, HeaderRule::kSignatureM},
    {"SignatureBA", 0, 2, 0x4142, HeaderRule::kSignatureM},
    {"FileSizeOneMore", 2, 4, 71, HeaderRule::kFileSize},
    {"FileSizeZero", 2, 4, 0, HeaderRule::kFileSize},
    {"FileSize1000", 2, 4, 1000, HeaderRule::kFileSize},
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
    {"ClrUsedTwo", 46, 4, 2, HeaderRule::kClrUsed},
    {"OffBitsIgnored", 10, 4, 1078, HeaderRule::kAccepted},
    {"ReservedIgnored", 6, 4, 0xFFFFFFFF, HeaderRule::kAccepted},
    {"InfoSizeIgnored", 14, 4, 12, HeaderRule::kAccepted},
    {"ResolutionIgnored", 38, 4, 0xFFFFFFFF, HeaderRule::kAccepted},
    {"ClrImportantIgnored", 50, 4, 7, HeaderRule::kAccepted},
};
