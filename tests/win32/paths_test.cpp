/*
 * Checks how Windows paths are turned into native Linux paths and back, how the user's profile
 * folders are laid out, and how GetFullPathNameW completes partial paths. Drive Z: stands for the
 * whole Linux tree and C: for the drive_c folder below qw::UserStateDir(), so expected C: results
 * are built from DriveC(). The tests create real folders there. Some also change state that the
 * whole process shares, the USER_NAME setting and the working directory, and have to put it back
 * before the next test runs.
 */
#include "win32/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "StateDir.h"
#include "win32/files.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

std::string DriveC() { return qw::UserStateDir() + "/drive_c"; }

// A refused path is recorded as a failure but does not stop the test, so the caller's comparison
// still runs on whatever the string holds.
std::string Native(std::u16string_view win) {
  std::string native;
  EXPECT_TRUE(qw::WinPathToNative(win, &native)) << qw::WideToUtf8(win);
  return native;
}

bool IsFolder(const std::string& native) {
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Paths, WindowsPathsMapToNative) {
  const struct {
    std::u16string win;
    std::string native;  // "@" stands for the C: tree
  } cases[] = {
      {u"Z:\\home\\u\\a.pdf", "/home/u/a.pdf"},
      {u"z:/home/u/a.pdf", "/home/u/a.pdf"},
      {u"Z:\\", "/"},
      {u"Z:\\a\\\\b\\.\\c\\", "/a/b/c"},
      {u"Z:\\..\\..\\etc\\passwd", "/etc/passwd"},
      {u"C:\\", "@"},
      {u"c:\\Program Files\\App", "@/Program Files/App"},
      {u"C:\\a\\b\\..\\c", "@/a/c"},
      // ".." never leaves the drive's root.
      {u"C:\\..\\..\\etc\\passwd", "@/etc/passwd"},
      {u"C:\\x\\..\\..\\..\\y", "@/y"},
      {u"C:/mixed\\separators/here", "@/mixed/separators/here"},
      {u"Z:\\caf\u00E9", "/caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    std::string expected = c.native;
    // "@/a/c" becomes DriveC() + "/a/c", and a bare "@" becomes DriveC() itself, without a
    // trailing slash.
    if (expected[0] == '@') expected = DriveC() + expected.substr(1);
    EXPECT_EQ(Native(c.win), expected) << qw::WideToUtf8(c.win);
  }
}

TEST(Paths, UnmappedAndRelativePathsAreRefused) {
  // A path needs a mapped drive letter followed by a separator: "Z:" and "C:drive-relative" lack
  // the separator, and D: is not mapped.
  for (std::u16string win : {u"D:\\data", u"relative\\file.txt", u"C:drive-relative", u"Z:", u"\\\\server\\share\\x",
                             u"\\rooted", u"", u"1:\\x"}) {
    // The preset text shows that a refusal leaves the output string alone.
    std::string native = "untouched";
    EXPECT_FALSE(qw::WinPathToNative(win, &native)) << qw::WideToUtf8(win);
    EXPECT_EQ(native, "untouched");
  }
}

// The C: tree lies inside the Linux tree that Z: shows, so a path in it could be named through
// either drive; the C: name is the one expected.
TEST(Paths, NativePathsMapToWindows) {
  EXPECT_EQ(qw::NativePathToWin("/home/u/a.pdf"), u"Z:\\home\\u\\a.pdf");
  EXPECT_EQ(qw::NativePathToWin("/"), u"Z:\\");
  EXPECT_EQ(qw::NativePathToWin("/a//b/./c/../d"), u"Z:\\a\\b\\d");
  EXPECT_EQ(qw::NativePathToWin(DriveC()), u"C:\\");
  EXPECT_EQ(qw::NativePathToWin(DriveC() + "/users/x/"), u"C:\\users\\x");
  // A sibling whose name only starts like the tree is not on C:.
  EXPECT_EQ(qw::NativePathToWin(DriveC() + "x/f"), qw::NativePathToWin(qw::UserStateDir()) + u"\\drive_cx\\f");
}

TEST(Paths, RoundTrip) {
  for (const std::u16string win : {u"Z:\\tmp\\r\u00E9sum\u00E9.pdf", u"C:\\users\\someone\\AppData"}) {
    // This only holds for paths already in normal form: upper-case drive letter, single
    // backslashes and no trailing separator.
    EXPECT_EQ(qw::NativePathToWin(Native(win)), win);
  }
}

TEST(Paths, CDriveNamesMatchWithoutCase) {
  std::filesystem::create_directories(DriveC() + "/CaseTest/Inner");
  // Parts that exist take their spelling from the disk, while "new file.txt" does not exist and
  // keeps the caller's.
  EXPECT_EQ(Native(u"C:\\casetest\\INNER\\new file.txt"), DriveC() + "/CaseTest/Inner/new file.txt");
  // Z: is the Linux tree, where case matters.
  const std::string scratch = qtest::MakeScratchDir("ZCase");
  std::filesystem::create_directories(scratch + "/Dir");
  EXPECT_EQ(Native(qw::NativePathToWin(scratch) + u"\\dir"), scratch + "/dir");
}

TEST(Paths, ProfileFoldersAreLaidOutAndCreated) {
  const std::string saved = qw::GetSetting("USER_NAME");
  qw::SetSetting("USER_NAME", "alice");
  EXPECT_EQ(qw::ProfileFolder(), u"C:\\users\\alice");
  EXPECT_EQ(qw::RoamingAppDataFolder(), u"C:\\users\\alice\\AppData\\Roaming");
  EXPECT_EQ(qw::LocalAppDataFolder(), u"C:\\users\\alice\\AppData\\Local");
  EXPECT_EQ(qw::TempFolder(), u"C:\\users\\alice\\AppData\\Local\\Temp\\");
  EXPECT_EQ(qw::ProgramFilesFolder(), u"C:\\Program Files");
  // These checks come after the calls above because asking for a folder is expected to create it.
  EXPECT_TRUE(IsFolder(DriveC() + "/users/alice/AppData/Roaming"));
  EXPECT_TRUE(IsFolder(DriveC() + "/users/alice/AppData/Local/Temp"));
  EXPECT_TRUE(IsFolder(DriveC() + "/Program Files"));

  // A name is one folder, whatever the setting holds.
  qw::SetSetting("USER_NAME", "../evil/x");
  // Each slash becomes an underscore, so the name can't add levels to the path.
  EXPECT_EQ(qw::ProfileFolder(), u"C:\\users\\.._evil_x");
  qw::SetSetting("USER_NAME", "..");
  // ".." has no slash to replace but would still name the parent folder, so the fallback name
  // "user" is used.
  EXPECT_EQ(qw::ProfileFolder(), u"C:\\users\\user");

  // An empty saved value is taken as "not set", so the setting is cleared instead of being stored
  // as an empty string.
  if (saved.empty()) qw::ClearSetting("USER_NAME");
  else qw::SetSetting("USER_NAME", saved);
  EXPECT_FALSE(qw::ProfileFolder().empty());
}

// Runs each test with C:\work\sub as the working directory, because relative paths are completed
// from it.
class FullPathName : public ::testing::Test {
 protected:
  void SetUp() override {
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof(buffer)), nullptr);
    saved_ = buffer;
    std::filesystem::create_directories(DriveC() + "/work/sub");
    ASSERT_EQ(chdir((DriveC() + "/work/sub").c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(saved_.c_str()), 0); }

  static std::u16string Full(const std::u16string& path) {
    WCHAR buffer[MAX_PATH];
    const DWORD length = GetFullPathNameW(path.c_str(), MAX_PATH, buffer, nullptr);
    // On success the returned length counts characters without the terminating zero.
    EXPECT_EQ(length, qw::WideLen(buffer));
    return buffer;
  }

 private:
  std::string saved_;
};

TEST_F(FullPathName, ResolvesLikeWindows) {
  // A trailing separator is kept here, unlike in WinPathToNative. "Z:rel.txt" resolves from the
  // root of Z: because the working directory is on C:, and wildcards pass through unchanged.
  const struct {
    std::u16string path;
    std::u16string full;
  } cases[] = {
      {u"C:\\a\\b\\..\\c.txt", u"C:\\a\\c.txt"},
      {u"C:/a/./b/", u"C:\\a\\b\\"},
      {u"C:\\..\\..", u"C:\\"},
      {u"file.txt", u"C:\\work\\sub\\file.txt"},
      {u"..\\up.txt", u"C:\\work\\up.txt"},
      {u".", u"C:\\work\\sub"},
      {u"\\rooted\\x", u"C:\\rooted\\x"},
      {u"C:rel.txt", u"C:\\work\\sub\\rel.txt"},
      {u"Z:rel.txt", u"Z:\\rel.txt"},
      {u"Z:\\*\\?.txt", u"Z:\\*\\?.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(Full(c.path), c.full) << qw::WideToUtf8(c.path);
}

TEST_F(FullPathName, ReportsFilePartAndNeededSize) {
  WCHAR buffer[MAX_PATH];
  LPWSTR filePart = nullptr;
  // "C:\dir\" has 7 characters and "name.ext" has 8, which makes 15.
  ASSERT_EQ(GetFullPathNameW(u"C:\\dir\\name.ext", MAX_PATH, buffer, &filePart), 15u);
  ASSERT_NE(filePart, nullptr);
  EXPECT_EQ(std::u16string(filePart), u"name.ext");

  // A path that ends in a separator has no file part, so the pointer left by the previous call
  // must be set to null.
  EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\", MAX_PATH, buffer, &filePart), 7u);
  EXPECT_EQ(filePart, nullptr);

  // The marks show that nothing is written when the buffer is too small.
  WCHAR small[4] = {u'#', u'#', u'#', u'#'};
  EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\name.ext", 4, small, nullptr), 16u) << "needed size with the zero";
  EXPECT_EQ(small[0], u'#');
  // 15 characters hold the text but not its zero, so this already counts as too small.
  EXPECT_EQ(GetFullPathNameW(u"C:\\dir\\name.ext", 15, buffer, nullptr), 16u);

  // Clears the error code so that an older one can't satisfy the check below.
  SetLastError(0);
  EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, buffer, nullptr), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
}

}  // namespace
