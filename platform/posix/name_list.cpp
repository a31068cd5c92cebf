#include "name_list.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
  if (m_dropped <= m_bytes / 4) return;
  // Copied in index order, the names stay a heap.
  NameList kept;
  kept.m_index.reserve(m_index.size());
  for (std::uint32_t slot : m_index) kept.Add(At(slot), std::strlen(At(slot)));
  *this = std::move(kept);
}

void NameList::SortHeap() {
  std::sort_heap(m_index.begin(), m_index.end(), [this](std::uint32_t a, std::uint32_t b) { return Less(a, b); });
}
