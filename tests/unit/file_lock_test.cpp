// A writer's share lock ends with its close, whatever goes on after it (the
// flush that the close begins included): the next opener is never refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/held_directory.h"

namespace {

class FileLock : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "fieldsplit-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // Held as the walk holds the folder it writes in, and the files opened
    // through it: that is where an output's flush is begun at its close.
    ASSERT_TRUE(held_.Hold((dir_ + "/").c_str(), CHeldDirectory::asGiven));
  }
  void TearDown() override {
    held_.Release();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  CHeldDirectory held_;
};

TEST_F(FileLock, EndsWithTheWritersClose) {
  const struct {
    const char* what;
    UINT flags;
  } openers[] = {
      {"rewriter", CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive},
      {"updater", CFile::modeReadWrite | CFile::shareExclusive},
      {"reader denying writers", CFile::modeRead | CFile::shareDenyWrite},
      {"exclusive reader", CFile::modeRead | CFile::shareExclusive},
  };
  // Large enough that its flush is still under way when the next open comes.
  const std::vector<char> bytes(4 << 20, 'x');
  int round = 0;
  for (const auto& opener : openers) {
    SCOPED_TRACE(opener.what);
    const std::string name = "out" + std::to_string(round++) + ".even.bmp2";
    CFile writer;
    ASSERT_TRUE(writer.Open(held_, name.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive));
    writer.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    writer.Close();
    CFile next;
    CFileException error;
    EXPECT_TRUE(next.Open(held_, name.c_str(), opener.flags, &error)) << "cause " << error.m_cause;
  }
}

// A lock still held is refused as before: the writer's own lock is no weaker.
TEST_F(FileLock, HeldUntilThen) {
  const char* name = "held.even.bmp2";
  CFile writer;
  ASSERT_TRUE(writer.Open(held_, name, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive));
  writer.Write("abc", 3);
  CFile next;
  CFileException error;
  EXPECT_FALSE(next.Open(held_, name, CFile::modeRead | CFile::shareDenyWrite, &error));
  EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
  writer.Close();
  EXPECT_TRUE(next.Open(held_, name, CFile::modeRead | CFile::shareDenyWrite));
}

}  // namespace
