// Test frames: deterministic 24-bit bitmaps and the outputs they must give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A valid 24-bit frame whose every pixel byte depends on its place and seed.
Bytes MakeBmp(int width, int height, unsigned seed = 1);

// Stores a little-endian value of 1, 2 or 4 bytes.
void PutLE(Bytes& bytes, size_t offset, int width, std::uint32_t value);
// 0 past the end of the bytes.
std::uint32_t GetLE(const Bytes& bytes, size_t offset, int width);

// The even and odd outputs of an accepted source, built from first principles;
// empty for bytes that hold no whole frame.
Bytes ExpectedEven(const Bytes& source);
Bytes ExpectedOdd(const Bytes& source);

// The first size bytes.
Bytes Truncated(Bytes bytes, size_t size);

std::string AsString(const Bytes& bytes);
