// BitmapHeader: the 54-byte file and info header, its acceptance and rewriting.
#pragma once

#include <cstdint>

#include "win32_surface.h"

inline constexpr UINT kHeaderBytes = 54;
inline constexpr std::int32_t kMaxWidth = 4000;
// One row of the widest accepted frame: 4000 pixels of 3 bytes.
inline constexpr UINT kRowBufferBytes = kMaxWidth * 3;

// The fields as stored, little-endian, with no gap between them.
struct BitmapHeader {
  std::uint16_t bfType;
  std::uint32_t bfSize;
  std::uint16_t bfReserved1;
  std::uint16_t bfReserved2;
  std::uint32_t bfOffBits;
  std::uint32_t biSize;
  std::int32_t biWidth;
  std::int32_t biHeight;
  std::uint16_t biPlanes;
  std::uint16_t biBitCount;
  std::uint32_t biCompression;
  std::uint32_t biSizeImage;
  std::int32_t biXPelsPerMeter;
  std::int32_t biYPelsPerMeter;
  std::uint32_t biClrUsed;
  std::uint32_t biClrImportant;
};

// The acceptance rules in the order they are applied; the first that fails
// names the rejection.
enum class HeaderRule {
  kAccepted,
  kShortHeader,
  kSignatureB,
  kSignatureM,
  kFileSize,
  kWidthTooSmall,
  kWidthTooLarge,
  kHeightTooSmall,
  kPlanes,
  kBitCount,
  kCompression,
  kSizeImage,
  kClrUsed,
};

BitmapHeader DecodeBitmapHeader(const BYTE* bytes);

// bytesRead is what the header read delivered into bytes; fileLength the
// source's length.
HeaderRule CheckBitmapHeader(const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength);

// An output is written header first, with its final size in it: a complete
// one is exactly as long as its bfSize says, a cut-short one never is.
// bytes holds what was read of its first bytes (bytesRead of them).
bool OutputLengthMatchesHeader(const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength);

// What a file at one of a frame's output names is, judged by the header the
// frame's split writes there (expected: the source's header with that
// output's height and sizes) and the file's own first bytes and length.
enum class OutputFit {
  kWhole,     // that very header, and exactly the length it states
  kCutShort,  // that very header, and shorter than the length it states
  kOther,     // anything else: no whole header, another header, or longer
};
OutputFit FitOutput(const BYTE* expected, const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength);

// The header a split of this accepted source header writes first to its
// even output (even) or its odd one.
void OutputHeaderOf(const BYTE* source, bool even, BYTE* out);

// Width x 3 rounded up to a multiple of 4.
UINT RowStride(std::int32_t width);

// Rewrites biHeight, biSizeImage and bfSize in place for an output of the
// given height. Sizes that overflow 32 bits are stored as 0xFFFFFFFF: only a
// source that cannot hold its rows gets there, and its split always fails.
void SetOutputHeight(BYTE* bytes, std::int64_t height, UINT stride);
