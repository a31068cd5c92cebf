/*
 * Builds small 24-bit bitmaps in memory and derives from them the two outputs a split should give.
 * MakeBmp writes the header through PutLE and fills the rows from a seed; Field reads the sizes
 * back with GetLE, copies every second row and patches the header to fit. Both take the padded row
 * length from Stride, so they agree on where a row starts.
 */
#include "tests/support/bmp.h"

namespace {

size_t Stride(int width) { return (static_cast<size_t>(width) * 3 + 3) / 4 * 4; }

// What a source short of its rows (or no bitmap at all, as a missing file
// read back) gives: nothing, so the comparison that uses it fails, never the
// suite itself.
Bytes Field(const Bytes& source, int parity) {
  if (source.size() < 54) return {};
  const int width = static_cast<int>(GetLE(source, 18, 4));
  const int height = static_cast<int>(GetLE(source, 22, 4));
  const size_t stride = Stride(width);
  // The signs are tested before height is cast to size_t, where a negative would become huge.
  // Height 0 passes and gives a bare header.
  if (width < 1 || height < 0 || source.size() < 54 + stride * static_cast<size_t>(height)) return {};
  const int rows = parity == 0 ? (height + 1) / 2 : height / 2;
  Bytes out(source.begin(), source.begin() + 54);
  PutLE(out, 22, 4, static_cast<std::uint32_t>(rows));
  PutLE(out, 34, 4, static_cast<std::uint32_t>(rows * stride));
  PutLE(out, 2, 4, static_cast<std::uint32_t>(rows * stride + 54));
  for (int row = parity; row < height; row += 2) {
    auto at = source.begin() + 54 + static_cast<std::ptrdiff_t>(row * stride);
    out.insert(out.end(), at, at + static_cast<std::ptrdiff_t>(stride));
  }
  return out;
}

}  // namespace

// Unlike GetLE, this checks no bounds: the caller must have sized the buffer.
void PutLE(Bytes& bytes, size_t offset, int width, std::uint32_t value) {
  for (int i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLE(const Bytes& bytes, size_t offset, int width) {
  std::uint32_t value = 0;
  // A field that runs past the end reads as 0.
  if (offset + static_cast<size_t>(width) > bytes.size()) return 0;
  for (int i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(bytes[offset + i]) << (8 * i);
  return value;
}

Bytes MakeBmp(int width, int height, unsigned seed) {
  const size_t stride = Stride(width);
  const size_t image = stride * static_cast<size_t>(height);
  Bytes b(54 + image, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLE(b, 2, 4, static_cast<std::uint32_t>(b.size()));
  PutLE(b, 10, 4, 54);
  PutLE(b, 14, 4, 40);
  PutLE(b, 18, 4, static_cast<std::uint32_t>(width));
  PutLE(b, 22, 4, static_cast<std::uint32_t>(height));
  PutLE(b, 26, 2, 1);
  PutLE(b, 28, 2, 24);
  PutLE(b, 34, 4, static_cast<std::uint32_t>(image));
  PutLE(b, 38, 4, 2835);
  PutLE(b, 42, 4, 2835);
  for (size_t i = 0; i < image; ++i) {
    // Neighbouring rows differ by 7 * stride + 31, which is odd because stride is a multiple of 4,
    // so a misplaced row shows up. With width 2 and seed 1, row 0 starts with 13 and row 1 with
    // 100.
    b[54 + i] = static_cast<std::uint8_t>((i * 7 + (i / stride) * 31 + seed * 13) & 0xFF);
  }
  return b;
}

Bytes ExpectedEven(const Bytes& source) { return Field(source, 0); }
Bytes ExpectedOdd(const Bytes& source) { return Field(source, 1); }

std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Works on its own copy; a size above the current one pads with zeros instead.
Bytes Truncated(Bytes bytes, size_t size) {
  bytes.resize(size);
  return bytes;
}
