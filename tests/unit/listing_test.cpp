#include "name_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Names(const NameList& list) {
  std::vector<std::string> names;
  for (size_t i = 0; i < list.size(); ++i) names.emplace_back(list[i]);
  return names;
}

}  // namespace

TEST(NameList, SortsInByteOrder) {
  NameList list;
  // Bytes compare as unsigned: B (0x42) comes before a (0x61), and 0xC3 comes last, where a signed
  // char would put it before the dot.
  for (const char* name : {"b.bmp", "B.BMP", "a.bmp", "\xc3\xa9t\xc3\xa9.bmp", ".", "..", ""}) {
    list.Add(name, std::strlen(name));
  }
  list.Sort();
  EXPECT_EQ(Names(list), (std::vector<std::string>{"", ".", "..", "B.BMP", "a.bmp", "b.bmp",
                                                   "\xc3\xa9t\xc3\xa9.bmp"}));
}

// Enough names of every length to fill many blocks, so that names land at a
// block's very end and the next one starts a new block.
TEST(NameList, KeepsEveryNameAcrossBlocks) {
  NameList list;
  std::vector<std::string> expected;
  for (size_t i = 0; expected.size() < 20000; ++i) {
    const size_t length = 1 + (i * 37) % NameList::kLongestName;
    std::string name = std::to_string(i) + std::string(length, 'x');
    name.resize(std::min(name.size(), NameList::kLongestName));
    // name dies at the end of each pass, so the list has to keep its own copy.
    list.Add(name.data(), name.size());
    expected.push_back(name);
  }
  EXPECT_EQ(Names(list), expected);
  list.Sort();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(list), expected);
}

TEST(NameList, CutsANameAtTheLongestThereIs) {
  NameList list;
  const std::string name(NameList::kLongestName + 10, 'n');
  list.Add(name.data(), name.size());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(std::string(list[0]), name.substr(0, NameList::kLongestName));
}

// As a heap under a budget, as a listing's batch keeps it: whatever order the
// names come in, what is left is the smallest names that fit, in byte order,
// and the one taken out last is the smallest of those taken out (none where
// all fit).
// Long names fill several blocks, so that the room of names taken out is
// reused across blocks.
TEST(NameList, AHeapUnderABudgetKeepsTheSmallestThatFit) {
  struct Case {
    size_t budget;
    size_t pad;  // bytes added to each name
  };
  for (const Case c : {Case{40, 0}, Case{1000, 0}, Case{70000, 0}, Case{300000, 120}}) {
    SCOPED_TRACE(c.budget);
    const size_t budget = c.budget;
    std::vector<std::string> all;
    for (int i = 0; i < 5000; ++i) {
      all.push_back("f" + std::to_string(i * 7919 % 5000) + std::string(c.pad, 'x') + ".bmp");
    }
    NameList list;
    std::string last;
    for (const std::string& name : all) {
      if (!last.empty() && name >= last) continue;
      list.Push(name.data(), name.size());
      while (list.bytes() > budget && list.size() > 1) list.PopLargest(&last);
    }
    list.SortHeap();
    std::vector<std::string> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> fit;
    size_t bytes = 0;
    for (const std::string& name : sorted) {
      bytes += name.size() + 1 + sizeof(std::uint32_t);
      if (bytes > budget) break;
      fit.push_back(name);
    }
    EXPECT_EQ(Names(list), fit);
    EXPECT_EQ(last, fit.size() < sorted.size() ? sorted[fit.size()] : std::string());
  }
}
