// A held directory carries itself to the calls on its entries: an entry is
// held only as a directory and never through a link, a directory is held
// down from one above one name at a time, and every call reaches the
// directory held, never what its name leads to by now.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/held_directory.h"

namespace fs = std::filesystem;

namespace {

class HeldDirectory : public testing::Test {
 protected:
  // top/a/b/f, the file top/g, and top/l, a link to a.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "fieldsplit-held-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::create_directories(dir_ + "/top/a/b");
    std::ofstream(dir_ + "/top/a/b/f") << "f";
    std::ofstream(dir_ + "/top/g") << "g";
    fs::create_directory_symlink("a", dir_ + "/top/l");
    ASSERT_TRUE(top_.Hold((dir_ + "/top/").c_str(), CHeldDirectory::asGiven));
  }
  void TearDown() override {
    top_.Release();
    fs::remove_all(dir_);
  }

  std::string dir_;
  CHeldDirectory top_;
};

TEST_F(HeldDirectory, EntriesAndNamesBelow) {
  const struct {
    const char* what;
    std::vector<CString> names;  // one name: HoldEntry; else HoldBelow
    bool held;
    const char* below;  // its prefix past the top's
  } cases[] = {
      {"a folder", {"a"}, true, "a\\"},
      {"a link to a folder", {"l"}, false, ""},
      {"a file", {"g"}, false, ""},
      {"a name not there", {"x"}, false, ""},
      {"two names down", {"a", "b"}, true, "a\\b\\"},
      {"a link on the way", {"l", "b"}, false, ""},
      {"a link at the end", {"a", "b", "f"}, false, ""},
      {"the top again", {}, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CHeldDirectory held;
    const BOOL got = c.names.size() == 1 ? held.HoldEntry(top_, c.names[0]) : held.HoldBelow(top_, c.names);
    EXPECT_EQ(got != FALSE, c.held);
    EXPECT_EQ(held.IsHeld(), c.held);
    if (c.held) {
      EXPECT_STREQ(held.Prefix(), top_.Prefix() + c.below);
    }
  }
}

TEST_F(HeldDirectory, OnlyAsTheDirectoryExpected) {
  CHeldDirectory b;
  ASSERT_TRUE(b.HoldBelow(top_, {"a", "b"}, nullptr, '/'));
  EXPECT_STREQ(b.Prefix(), top_.Prefix() + "a/b/");
  const DirectoryIdentity id = b.Identity();
  CHeldDirectory a;
  EXPECT_FALSE(a.HoldEntry(top_, "a", &id));
  EXPECT_FALSE(a.HoldBelow(top_, {"a"}, &id));
  EXPECT_TRUE(a.HoldBelow(top_, {"a", "b"}, &id));
  CHeldDirectory again;
  EXPECT_TRUE(again.HoldBelow(top_, {}, &top_.Identity()));
}

// Every call goes through the directory held: moved away and replaced at its
// name, it is still the one reached.
TEST_F(HeldDirectory, CallsReachTheDirectoryHeldWhateverItsNameLeadsTo) {
  CHeldDirectory b;
  ASSERT_TRUE(b.HoldBelow(top_, {"a", "b"}));
  fs::rename(dir_ + "/top/a", dir_ + "/moved");
  fs::create_directories(dir_ + "/top/a/b");
  EXPECT_NE(b.Attributes("f"), INVALID_FILE_ATTRIBUTES);
  WIN32_FIND_DATAA entry;
  const HANDLE find = b.FindFirst("*", &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  CFile out;
  ASSERT_TRUE(out.Open(b, "o.even.bmp2", CFile::modeCreate | CFile::modeWrite | CFile::shareExclusive));
  EXPECT_STREQ(out.m_strFileName, b.Prefix() + "o.even.bmp2");
  out.Close();
  CFile pending;
  ASSERT_TRUE(pending.OpenToRename(b, "o.even.bmp2"));
  pending.RenameTo("o.even.bmp");
  CFile::Rename(b, "f", "f2");
  EXPECT_TRUE(fs::exists(dir_ + "/moved/b/o.even.bmp"));
  EXPECT_TRUE(fs::exists(dir_ + "/moved/b/f2"));
  CFile::Remove(b, "f2");
  EXPECT_FALSE(fs::exists(dir_ + "/moved/b/f2"));
  EXPECT_TRUE(fs::is_empty(dir_ + "/top/a/b"));
}

// A directory let go reaches nothing: no call falls back to its name.
TEST_F(HeldDirectory, LetGoReachesNothing) {
  CHeldDirectory a;
  ASSERT_TRUE(a.HoldEntry(top_, "a"));
  a.Release();
  EXPECT_EQ(a.Attributes("b"), INVALID_FILE_ATTRIBUTES);
  WIN32_FIND_DATAA entry;
  EXPECT_EQ(a.FindFirst("*", &entry), INVALID_HANDLE_VALUE);
  CFile file;
  EXPECT_FALSE(file.Open(a, "new", CFile::modeCreate | CFile::modeWrite));
  CHeldDirectory b;
  EXPECT_FALSE(b.HoldEntry(a, "b"));
  EXPECT_FALSE(fs::exists(dir_ + "/top/a/new"));
  EXPECT_FALSE(fs::exists("new"));
}

// A removal of the file read goes only while its name still names it: a
// file put at the name since, or a link there to the very file, stays.
TEST_F(HeldDirectory, RemoveIfNamedRemovesOnlyTheFileOpen) {
  const std::string g = dir_ + "/top/g";
  const struct {
    const char* what;
    void (*change)(const std::string& g);  // between the open and the removal
    bool removed;
    const char* left;  // what the name holds after, "" for nothing
  } cases[] = {
      {"the file read", [](const std::string&) {}, true, ""},
      {"another file made at the name",
       [](const std::string& at) { fs::remove(at); std::ofstream(at) << "mine"; }, false, "mine"},
      {"a link to the file read",
       [](const std::string& at) { fs::rename(at, at + "2"); fs::create_symlink("g2", at); }, false, "g"},
      {"nothing at the name", [](const std::string& at) { fs::remove(at); }, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(g);
    fs::remove(g + "2");
    std::ofstream(g) << "g";
    CFile file;
    ASSERT_TRUE(file.Open(top_, "g", CFile::modeRead | CFile::shareDenyNone));
    c.change(g);
    EXPECT_EQ(file.RemoveIfNamed(top_, "g"), c.removed ? TRUE : FALSE);
    EXPECT_EQ(file.m_hFile, CFile::hFileNull);
    std::string left;
    std::ifstream(g) >> left;
    EXPECT_EQ(left, c.left);
  }
  // Read-only, as on Windows: refused, and kept.
  std::ofstream(g) << "g";
  CFile file;
  ASSERT_TRUE(file.Open(top_, "g", CFile::modeRead | CFile::shareDenyNone));
  fs::permissions(g, fs::perms::owner_write, fs::perm_options::remove);
  bool refused = false;
  try {
    file.RemoveIfNamed(top_, "g");
  } catch (CFileException* e) {
    refused = e->m_cause == CFileException::accessDenied;
    e->Delete();
  }
  fs::permissions(g, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_TRUE(refused);
  EXPECT_TRUE(fs::exists(g));
}

}  // namespace
