// A writer's share lock ends with its holder's close. An output written
// through a held directory is held, by the very descriptor that made it,
// from its creation until its pass renames it or lets go of it: no other
// opener gets it between the writer's close and the pass. One opened by its
// path is let go at its close, and the next opener is never refused.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/durability.h"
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
    // through it: that is where an output is kept past its writer's close.
    ASSERT_TRUE(held_.Hold((dir_ + "/").c_str(), CHeldDirectory::asGiven));
  }
  void TearDown() override {
    LetGo();
    held_.Release();
    std::filesystem::remove_all(dir_);
  }

  // What a pass that renamed nothing lets go of: the names it must report.
  std::vector<std::string> LetGo() {
    std::vector<CString> unrenamed;
    LetGoOfKeptOutputs(held_, &unrenamed);
    return {unrenamed.begin(), unrenamed.end()};
  }

  // A whole output of n bytes of rows: its header states its length.
  static std::vector<char> Output(size_t rows) {
    std::vector<char> bytes(54 + rows, 'x');
    const size_t size = bytes.size();
    bytes[0] = 'B';
    bytes[1] = 'M';
    for (int i = 0; i < 4; ++i) bytes[2 + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return bytes;
  }

  void Write(const char* name, const std::vector<char>& bytes) {
    CFile writer;
    ASSERT_TRUE(writer.Open(held_, name, CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive));
    writer.Write(bytes.data(), static_cast<UINT>(bytes.size()));
    writer.Close();
  }

  std::string dir_;
  CHeldDirectory held_;
};

const struct {
  const char* what;
  UINT flags;
} kOpeners[] = {
    {"rewriter", CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive},
    {"updater", CFile::modeReadWrite | CFile::shareExclusive},
    {"reader denying writers", CFile::modeRead | CFile::shareDenyWrite},
    {"exclusive reader", CFile::modeRead | CFile::shareExclusive},
};

// The held output: refused to every locking opener after its writer's
// close, and free to each once its pass lets go of it, which has nothing to
// report of an output still at its name.
TEST_F(FileLock, AnOutputIsHeldFromItsWritersCloseToItsPass) {
  // Large enough that its writeback is still under way when the next open comes.
  const std::vector<char> bytes(4 << 20, 'x');
  int round = 0;
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.what);
    const std::string name = "out" + std::to_string(round++) + ".even.bmp2";
    Write(name.c_str(), bytes);
    // Another process's open, as another run makes it: by the file's path.
    CFile other;
    CFileException error;
    EXPECT_FALSE(other.Open((dir_ + "/" + name).c_str(), opener.flags, &error));
    EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
    EXPECT_EQ(LetGo(), std::vector<std::string>{});
    EXPECT_TRUE(other.Open((dir_ + "/" + name).c_str(), opener.flags, &error)) << "cause " << error.m_cause;
  }
}

// Opened by its path, a file is let go at its writer's close.
TEST_F(FileLock, AFileOpenedByItsPathEndsWithTheWritersClose) {
  const std::string path = dir_ + "/by-path.even.bmp2";
  for (const auto& opener : kOpeners) {
    SCOPED_TRACE(opener.what);
    CFile writer;
    ASSERT_TRUE(writer.Open(path.c_str(), CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive));
    writer.Write("abc", 3);
    writer.Close();
    CFile next;
    CFileException error;
    EXPECT_TRUE(next.Open(path.c_str(), opener.flags, &error)) << "cause " << error.m_cause;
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
  EXPECT_FALSE(next.Open((dir_ + "/" + name).c_str(), CFile::modeRead | CFile::shareDenyWrite, &error));
  EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
  writer.Close();
  EXPECT_FALSE(next.Open((dir_ + "/" + name).c_str(), CFile::modeRead | CFile::shareDenyWrite, &error));
  LetGo();
  EXPECT_TRUE(next.Open((dir_ + "/" + name).c_str(), CFile::modeRead | CFile::shareDenyWrite));
}

// The pass's open to rename hands over the descriptor that wrote the
// output, still holding its lock and reading from its start; where another
// has removed the output, or put another file at its name, it is refused
// like a held one, and what another put there is left as it is.
TEST_F(FileLock, APassRenamesAKeptOutputThroughItsWriter) {
  const std::vector<char> bytes = Output(12);
  const struct {
    const char* what;
    bool removed, replaced;
  } cases[] = {
      {"as written", false, false},
      {"removed", true, false},
      {"replaced", true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(round++) + ".even.bmp2";
    const std::string path = dir_ + "/" + name;
    Write(name.c_str(), bytes);
    if (c.removed) {
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    if (c.replaced) std::ofstream(path) << "another's";
    CFile output;
    CFileException error;
    if (c.removed) {
      EXPECT_FALSE(output.OpenToRename(held_, name.c_str(), &error));
      EXPECT_EQ(error.m_cause, CFileException::sharingViolation);
      EXPECT_EQ(std::filesystem::exists(path), c.replaced);
      EXPECT_EQ(LetGo(), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(output.OpenToRename(held_, name.c_str(), &error)) << "cause " << error.m_cause;
    EXPECT_EQ(output.GetLength(), bytes.size());
    char head[2] = {};
    EXPECT_EQ(output.Read(head, 2), 2u);
    EXPECT_EQ(std::string(head, 2), "BM");
    CFile other;
    EXPECT_FALSE(other.Open(path.c_str(), CFile::modeRead | CFile::shareDenyWrite));
    output.RenameTo(name.substr(0, name.size() - 1).c_str());
    EXPECT_TRUE(std::filesystem::exists(path.substr(0, path.size() - 1)));
    EXPECT_EQ(LetGo(), std::vector<std::string>{});
  }
}

// An output removed or replaced before its pass, which never listed it
// then, is named by the pass's letting go: a loss its run reports.
TEST_F(FileLock, AnOutputLostBeforeItsPassIsNamed) {
  Write("gone.odd.bmp2", Output(4));
  ASSERT_EQ(unlink((dir_ + "/gone.odd.bmp2").c_str()), 0);
  Write("kept.odd.bmp2", Output(4));
  EXPECT_EQ(LetGo(), std::vector<std::string>{"gone.odd.bmp2"});
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/kept.odd.bmp2"));
}

}  // namespace
