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
  m_index.push_back(static_cast<std::uint32_t>(((m_blocks.size() - 1) << 16) | m_used));
  m_used += length + 1;
  m_bytes += length + 1 + sizeof(std::uint32_t);
}

bool NameList::Less(std::uint32_t a, std::uint32_t b) const { return std::strcmp(At(a), At(b)) < 0; }

void NameList::Sort() {
  std::sort(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
}

void NameList::Clear() { *this = NameList(); }

void NameList::Push(const char* name, size_t length) {
  Add(name, length);
  std::push_heap(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
}

void NameList::PopLargest(std::string* name) {
  std::pop_heap(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
  name->assign(At(m_index.back()));
  m_index.pop_back();
  m_bytes -= name->size() + 1 + sizeof(std::uint32_t);
  m_dropped += name->size() + 1;
  // A quarter of what is kept, at most, lies unused.
  if (m_dropped > m_bytes / 4) Compact();
}

// Moves the names down over the room of those taken out, in place: each
// goes no further on than it was, since names are packed by one rule, and
// a name that fits where it was fits as far back as the names before it
// leave room for. The blocks left empty go.
void NameList::Compact() {
  std::sort(m_index.begin(), m_index.end());  // where each lies
  size_t block = 0;
  size_t used = 0;
  for (std::uint32_t& slot : m_index) {
    const char* from = At(slot);
    const size_t bytes = std::strlen(from) + 1;
    if (used + bytes > kBlockBytes) {
      ++block;
      used = 0;
    }
    std::memmove(m_blocks[block].get() + used, from, bytes);
    slot = static_cast<std::uint32_t>(block << 16 | used);
    used += bytes;
  }
  m_blocks.resize(m_index.empty() ? 0 : block + 1);
  m_used = m_index.empty() ? kBlockBytes : used;
  m_dropped = 0;
  std::make_heap(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
}

void NameList::SortHeap() {
  std::sort_heap(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
}
