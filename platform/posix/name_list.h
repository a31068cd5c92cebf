// The names of one listing, held compactly: their bytes packed into a few
// large blocks and a 4-byte index entry each, so that a batch of names
// costs little more than the names' own bytes. The index reaches 65,536
// blocks, 4 GiB of names: far more than a directory holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class NameList {
 public:
  // Block size; a name (at most NAME_MAX bytes and its NUL) never spans two.
  static constexpr size_t kBlockBytes = size_t{1} << 16;
  static constexpr size_t kLongestName = 255;

  // Adds a name of at most kLongestName bytes; longer ones are cut there.
  void Add(const char* name, size_t length);
  // Puts the names in byte order.
  void Sort();
  void Clear();

  // As a heap, largest name first, for keeping the smallest names of many:
  // Push adds one, PopLargest takes the largest out into *name, and SortHeap
  // puts what is left in byte order. The room of names taken out is reused
  // once it outgrows a quarter of what is left.
  void Push(const char* name, size_t length);
  void PopLargest(std::string* name);
  void SortHeap();

  size_t size() const { return m_index.size(); }
  // What the names take: their bytes, their NULs and their index entries.
  size_t bytes() const { return m_bytes; }
  const char* operator[](size_t i) const { return At(m_index[i]); }

 private:
  const char* At(std::uint32_t slot) const {
    return m_blocks[slot >> 16].get() + (slot & 0xFFFFu);
  }
  bool Less(std::uint32_t a, std::uint32_t b) const;
  void Compact();

  std::vector<std::unique_ptr<char[]>> m_blocks;
  size_t m_used = kBlockBytes;  // in the last block; full when there is none
  size_t m_bytes = 0;
  size_t m_dropped = 0;  // bytes in the blocks of names taken out
  std::vector<std::uint32_t> m_index;  // block number << 16 | offset
};
