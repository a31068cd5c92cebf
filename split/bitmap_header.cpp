/*
 * Reads and rewrites the header byte by byte, so neither struct padding nor the machine's byte
 * order matters. CheckBitmapHeader decides whether a source is accepted, and OutputHeaderOf then
 * derives each output's header from it through RowStride and SetOutputHeight. FitOutput and
 * OutputLengthMatchesHeader compare a file found later with the size such a header states.
 */
#include "split/bitmap_header.h"

#include <cstddef>
#include <cstring>
#include <limits>

namespace {

std::uint16_t Get16(const BYTE* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Get32(const BYTE* p) {
  // Widened before the shift: a byte promotes to int, and one of 0x80 or more moved up by 24 would
  // run into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put32(BYTE* p, std::uint32_t v) {
  p[0] = static_cast<BYTE>(v);
  p[1] = static_cast<BYTE>(v >> 8);
  p[2] = static_cast<BYTE>(v >> 16);
  p[3] = static_cast<BYTE>(v >> 24);
}
std::uint32_t Saturate32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// These must agree with the offsets DecodeBitmapHeader reads: b + 2, b + 22 and b + 34.
constexpr std::size_t kBfSize = 2;
constexpr std::size_t kBiHeight = 22;
constexpr std::size_t kBiSizeImage = 34;

}  // namespace

// Reads all 54 bytes unchecked, so the caller makes sure they are there. The values are matched to
// the fields by position: reordering either list breaks the other.
BitmapHeader DecodeBitmapHeader(const BYTE* b) {
  return BitmapHeader{
      Get16(b),
      Get32(b + 2),
      Get16(b + 6),
      Get16(b + 8),
      Get32(b + 10),
      Get32(b + 14),
      static_cast<std::int32_t>(Get32(b + 18)),
      static_cast<std::int32_t>(Get32(b + 22)),
      Get16(b + 26),
      Get16(b + 28),
      Get32(b + 30),
      Get32(b + 34),
      static_cast<std::int32_t>(Get32(b + 38)),
      static_cast<std::int32_t>(Get32(b + 42)),
      Get32(b + 46),
      Get32(b + 50),
  };
}

HeaderRule CheckBitmapHeader(const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength) {
  // Comes first, as the bytes past a short read may hold nothing meaningful.
  if (bytesRead != kHeaderBytes) return HeaderRule::kShortHeader;
  const BitmapHeader h = DecodeBitmapHeader(bytes);
  if (bytes[0] != 0x42) return HeaderRule::kSignatureB;
  if (bytes[1] != 0x4D) return HeaderRule::kSignatureM;
  // 64-bit on both sides: a source of 4 GiB or more never matches.
  if (h.bfSize != fileLength) return HeaderRule::kFileSize;
  if (h.biWidth < 1) return HeaderRule::kWidthTooSmall;
  if (h.biWidth > kMaxWidth) return HeaderRule::kWidthTooLarge;
  // The field is signed, so a negative height is refused here too.
  if (h.biHeight < 2) return HeaderRule::kHeightTooSmall;
  if (h.biPlanes != 1) return HeaderRule::kPlanes;
  if (h.biBitCount != 24) return HeaderRule::kBitCount;
  if (h.biCompression != 0) return HeaderRule::kCompression;
  // Added in 64 bits: in 32, a biSizeImage of 0xFFFFFFFF plus 54 would wrap to 53.
  if (ULONGLONG{h.biSizeImage} + kHeaderBytes != fileLength) return HeaderRule::kSizeImage;
  if (h.biClrUsed != 0) return HeaderRule::kClrUsed;
  return HeaderRule::kAccepted;
}

bool OutputLengthMatchesHeader(const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength) {
  if (fileLength < kHeaderBytes || bytesRead < kBfSize + 4) return false;
  return Get32(bytes + kBfSize) == fileLength;
}

OutputFit FitOutput(const BYTE* expected, const BYTE* bytes, UINT bytesRead, ULONGLONG fileLength) {
  if (bytesRead < kHeaderBytes || std::memcmp(expected, bytes, kHeaderBytes) != 0) {
    return OutputFit::kOther;
  }
  const ULONGLONG stated = Get32(expected + kBfSize);
  return fileLength == stated ? OutputFit::kWhole
         : fileLength < stated ? OutputFit::kCutShort
                               : OutputFit::kOther;
}

void OutputHeaderOf(const BYTE* source, bool even, BYTE* out) {
  std::memcpy(out, source, kHeaderBytes);
  const BitmapHeader header = DecodeBitmapHeader(source);
  const std::int64_t height = header.biHeight;
  // The even output takes the extra row of an odd height. A source 5 wide and 5 high has a stride
  // of 16, so even gets 3 rows, 48 bytes of image and a bfSize of 102; odd gets 2 rows. The height
  // is 64-bit so that adding 1 cannot overflow.
  SetOutputHeight(out, even ? (height + 1) / 2 : height / 2, RowStride(header.biWidth));
}

UINT RowStride(std::int32_t width) {
  // Adding 3 and clearing the low two bits rounds up: width 5 gives 15, then 18, then 16, while
  // width 4 stays at 12.
  return (static_cast<UINT>(width) * 3 + 3) & ~UINT{3};
}

void SetOutputHeight(BYTE* bytes, std::int64_t height, UINT stride) {
  const std::uint64_t sizeImage = static_cast<std::uint64_t>(height) * stride;
  Put32(bytes + kBiHeight, static_cast<std::uint32_t>(height));
  Put32(bytes + kBiSizeImage, Saturate32(sizeImage));
  Put32(bytes + kBfSize, Saturate32(sizeImage + kHeaderBytes));
}
