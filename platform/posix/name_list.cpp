/*
 * Copies names end to end into blocks and sorts only their slots, so the bytes never move.
 */
#include "name_list.h"

#include <algorithm>
#include <cstring>

static_assert(NameList::kBlockBytes == 0x10000, "a slot holds a 16-bit offset");

void NameList::Add(const char* name, size_t length) {
  length = std::min(length, kLongestName);
  if (m_used + length + 1 > kBlockBytes) {
    m_blocks.emplace_back(new char[kBlockBytes]);
    m_used = 0;
  }
  char* at = m_blocks.back().get() + m_used;
  std::memcpy(at, name, length);
  at[length] = '\0';
  // Even an empty name needs its NUL, so offsets stay below 65,536; block 2, offset 5 gives
  // 0x20005.
  m_index.push_back(static_cast<std::uint32_t>(((m_blocks.size() - 1) << 16) | m_used));
  m_used += length + 1;
}

void NameList::Sort() {
  std::sort(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) {
    return std::strcmp(At(a), At(b)) < 0;
  });
}
