/*
 * Checks the free-standing helpers of the shell against a simulated Windows layer and the test
 * host: whole-file access, paths and names, e-mail and semicolon lists, registry, time, network
 * and window layout. Most tests are tables of cases, and many fill the output with a marker first,
 * so that a failed call can be seen to leave it alone. File tests prepare and inspect files under
 * native paths while the helper under test gets the Windows form of the same folder. Settings,
 * host state and registry keys are shared by the process, so each test has to put back what it
 * changes.
 */
#include "ScopedSetting.h"
#include "shell/Helpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "PluginFixture.h"
#include "StateDir.h"
#include "mfc/afxstate.h"
#include "shell/HostHft.h"
#include "shell/HostStrings.h"
#include "shell/QIPCPlgApp.h"
#include "win32/gdi.h"
#include "win32/scroll.h"
#include "win32/window.h"
#include "win32/files.h"
#include "win32/module.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/system.h"
#include "win32/text.h"

namespace {

// Takes an explicit size so that zero bytes within the data are kept and compared.
std::string Bytes(const BYTE* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }

void WriteNative(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists.
std::string ReadNative(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool IsFolder(const std::u16string& winPath) {
  const DWORD attributes = GetFileAttributesW(winPath.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit among them. Without the first test
  // a missing path would pass for a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Restores a stand-in setting when it leaves scope.
using SettingOverride = qtest::ScopedSetting;

// A scratch folder of the test's own, in native and Windows form.
class ScratchFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together keep tests of the same name apart. A slash in either name would
    // split the folder name into two levels, so it is replaced.
    std::string name = std::string(info->test_suite_name()) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    native_ = qtest::MakeScratchDir(name);
    win_ = qw::NativePathToWin(native_);
  }
  std::string Native(const std::string& file) const { return native_ + "/" + file; }
  std::u16string Win(const std::u16string& file) const { return win_ + u"\\" + file; }

  // The same folder in two spellings: tests create and check files through native_ and pass win_
  // to the helpers.
  std::string native_;
  std::u16string win_;
};

// ---- Whole-file reading and writing

using ReadWholeFileTest = ScratchFolderTest;

// The size reported is that of the content alone, while the buffer is two bytes longer. For "abc"
// the size is 3 and bytes 3 and 4 are zero, so the buffer can be used as a narrow or a wide string
// without copying it.
TEST_F(ReadWholeFileTest, ReadsContentAndTerminatesItWithTwoZeroBytes) {
  // The two binary rows give their length, 6 and 4, because a string made from a bare literal
  // would end at its first zero byte.
  const struct {
    const char* label;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"text", "abc"},
      {"wide text with mark", std::string("\xFF\xFE" "h\0i\0", 6)},
      {"binary with zeros", std::string("\0\x01\0\x02", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    WriteNative(Native("f.bin"), c.content);
    BYTE* buffer = nullptr;
    DWORD size = 12345;
    ASSERT_EQ(ReadWholeFile(Win(u"f.bin").c_str(), &buffer, &size), S_OK);
    // The buffer passes to the caller, who has to free it with delete[]. An empty file gives a
    // buffer too, as it still needs room for the two zero bytes.
    std::unique_ptr<BYTE[]> owned(buffer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(size, c.content.size());
    EXPECT_EQ(Bytes(buffer, size + 2), c.content + std::string(2, '\0'));
  }
}

TEST_F(ReadWholeFileTest, FailuresReportTheSystemErrorAndLeaveOutputsUnset) {
  WriteNative(Native("locked.bin"), "data");
  // Another handle that denies sharing keeps the reader out.
  HANDLE holder = CreateFileW(Win(u"locked.bin").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  // If this handle were not open, the third row would read the file successfully, and the test
  // would be checking nothing.
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const struct {
    const char* label;
    std::u16string path;
    HRESULT expected;
  } cases[] = {
      {"missing file", Win(u"missing.bin"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"missing folder", Win(u"nowhere\\f.bin"), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"held without sharing", Win(u"locked.bin"), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    BYTE sentinel = 0;
    // The output points at a local byte that must not be freed. After a failure it has to hold
    // that same address, so callers must go by the result and not by a null buffer.
    BYTE* buffer = &sentinel;
    DWORD size = 777;
    EXPECT_EQ(ReadWholeFile(c.path.c_str(), &buffer, &size), c.expected);
    EXPECT_EQ(buffer, &sentinel);
    EXPECT_EQ(size, 777u);
  }
  // The handle stays open until the last row has run, because its refusal to share is what that
  // row tests.
  CloseHandle(holder);
}

using WriteWholeFileTest = ScratchFolderTest;

TEST_F(WriteWholeFileTest, WritesDataWithOptionalByteOrderMark) {
  const std::string data = "h\0e\0y\0";
  const struct {
    const char* label;
    DWORD disposition;
    const char* existing;  // null: no file before
    BOOL bom;
    std::string expected;
  } cases[] = {
      {"create-always, new file", CREATE_ALWAYS, nullptr, FALSE, data},
      {"create-always replaces a longer file", CREATE_ALWAYS, "a much longer previous content", FALSE, data},
      {"create-always with mark", CREATE_ALWAYS, nullptr, TRUE, "\xFF\xFE" + data},
      {"create-new, absent file, with mark", CREATE_NEW, nullptr, TRUE, "\xFF\xFE" + data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each row starts without the file. CREATE_NEW would otherwise fail on what the row before had
    // written.
    std::filesystem::remove(Native("out.txt"));
    // The earlier content is longer than the new data, so a write that did not truncate would
    // leave its tail behind.
    if (c.existing) WriteNative(Native("out.txt"), c.existing);
    EXPECT_EQ(WriteWholeFile(Win(u"out.txt").c_str(), c.disposition, data.data(),
                             static_cast<DWORD>(data.size()), c.bom),
              S_OK);
    EXPECT_EQ(ReadNative(Native("out.txt")), c.expected);
  }
}

// A null data pointer is accepted together with a size of 0, and the two bytes of the mark are
// written all the same.
TEST_F(WriteWholeFileTest, EmptyDataWithMarkWritesOnlyTheMark) {
  ASSERT_EQ(WriteWholeFile(Win(u"empty.txt").c_str(), CREATE_ALWAYS, nullptr, 0, TRUE), S_OK);
  EXPECT_EQ(ReadNative(Native("empty.txt")), "\xFF\xFE");
}

TEST_F(WriteWholeFileTest, CreateNewOnAnExistingFileFailsAndLeavesItUnchanged) {
  WriteNative(Native("keep.txt"), "original");
  // The refusal comes when the file is opened, before the mark is written, so the old content
  // stays complete although a mark was asked for.
  EXPECT_EQ(WriteWholeFile(Win(u"keep.txt").c_str(), CREATE_NEW, "new", 3, TRUE),
            HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadNative(Native("keep.txt")), "original");
}

TEST_F(WriteWholeFileTest, FailuresReportTheSystemError) {
  WriteNative(Native("readonly.txt"), "locked");
  // The attribute makes CREATE_ALWAYS fail with access denied, where an ordinary existing file
  // would simply be replaced.
  ASSERT_TRUE(SetFileAttributesW(Win(u"readonly.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  const struct {
    const char* label;
    std::u16string path;
    DWORD disposition;
    HRESULT expected;
  } cases[] = {
      {"missing folder", Win(u"nowhere\\out.txt"), CREATE_ALWAYS, HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"read-only file", Win(u"readonly.txt"), CREATE_ALWAYS, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {"not a creation disposition", Win(u"other.txt"), OPEN_EXISTING, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(WriteWholeFile(c.path.c_str(), c.disposition, "x", 1, FALSE), c.expected);
  }
  // The failed calls must leave no trace. The unsupported disposition is turned down as an
  // argument: trying to open the absent file would have given "file not found" and not
  // E_INVALIDARG.
  EXPECT_EQ(ReadNative(Native("readonly.txt")), "locked");
  EXPECT_FALSE(std::filesystem::exists(Native("other.txt")));
  // Makes the file writable again so that the scratch folder can be cleared on the next run.
  SetFileAttributesW(Win(u"readonly.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(WriteWholeFileTest, AShortWriteIsAFailure) {
  // The full device accepts the open and refuses every byte.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // The open succeeds here, so the error can come only from checking the write itself and not from
  // creating the file.
  const HRESULT hr = WriteWholeFile(qw::NativePathToWin("/dev/full").c_str(), CREATE_ALWAYS, "data", 4, TRUE);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_DISK_FULL));
}

TEST_F(WriteWholeFileTest, WrittenWideTextReadsBackTerminated) {
  const std::u16string text = u"Grüße";
  ASSERT_EQ(WriteWholeFile(Win(u"w.txt").c_str(), CREATE_ALWAYS, text.data(),
                           static_cast<DWORD>(text.size() * sizeof(WCHAR)), TRUE),
            S_OK);
  BYTE* buffer = nullptr;
  DWORD size = 0;
  ASSERT_EQ(ReadWholeFile(Win(u"w.txt").c_str(), &buffer, &size), S_OK);
  std::unique_ptr<BYTE[]> owned(buffer);
  // The five characters take 10 bytes and the mark 2, so the size is 12. The reader does not strip
  // the mark; the text starts at byte 2.
  ASSERT_EQ(size, 2 + text.size() * sizeof(WCHAR));
  EXPECT_EQ(buffer[0], 0xFF);
  EXPECT_EQ(buffer[1], 0xFE);
  std::u16string read(text.size(), u'\0');
  // Copied rather than cast, since the buffer is an array of bytes and not of wide characters.
  std::memcpy(read.data(), buffer + 2, text.size() * sizeof(WCHAR));
  EXPECT_EQ(read, text);
  EXPECT_EQ(buffer[size], 0);
  EXPECT_EQ(buffer[size + 1], 0);
}

// ---- Names and paths

using FileNamesTest = ScratchFolderTest;

// The call creates the file as well as naming it. That reserves the name, so the second call has
// to choose another one, and it leaves the caller with a file to delete.
TEST_F(FileNamesTest, MakeTempFileNameCreatesDistinctEmptyFilesInTheTempFolder) {
  const std::u16string first = MakeTempFileName();
  const std::u16string second = MakeTempFileName();
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const std::u16string& path : {first, second}) {
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix.
    EXPECT_EQ(path.rfind(qw::TempFolder(), 0), 0u) << qw::WideToUtf8(path);
    std::u16string name;
    SplitPath(path.c_str(), nullptr, nullptr, &name, nullptr);
    EXPECT_TRUE(qw::EqualsNoCase(name.substr(0, 3), u"qlt")) << qw::WideToUtf8(name);
    std::string native;
    ASSERT_TRUE(qw::WinPathToNative(path, &native));
    EXPECT_TRUE(std::filesystem::is_regular_file(native));
    EXPECT_EQ(std::filesystem::file_size(native), 0u);
    // These files lie in the common temp folder and not in the test's scratch folder, so they are
    // removed by hand.
    DeleteFileW(path.c_str());
  }
}

// A look-up built on a file search would expand "*.pdf" and find a.pdf or b.pdf. Both exist so
// that this mistake would show. Folders count as existing, and a null path is simply absent.
TEST_F(FileNamesTest, FileExistsIsAnExactTest) {
  WriteNative(Native("a.pdf"), "x");
  WriteNative(Native("b.pdf"), "x");
  std::filesystem::create_directory(Native("sub"));
  const std::u16string missing = Win(u"missing.pdf");
  const std::u16string wildcard = Win(u"*.pdf");
  const std::u16string file = Win(u"a.pdf");
  const std::u16string folder = Win(u"sub");
  const struct {
    const char* label;
    const WCHAR* path;
    BOOL expected;
  } cases[] = {
      {"file", file.c_str(), TRUE},
      {"folder", folder.c_str(), TRUE},
      {"missing", missing.c_str(), FALSE},
      {"wildcard matching other files", wildcard.c_str(), FALSE},
      {"null", nullptr, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FileExists(c.path), c.expected);
  }
}

// Null, empty, missing and unversioned files give the same text, so a caller gets a four-part
// number in each case but cannot tell from it why there is no version.
TEST_F(FileNamesTest, FileVersionStringOfFilesWithoutVersionIsZeros) {
  WriteNative(Native("plain.txt"), "no version here");
  const std::u16string plain = Win(u"plain.txt");
  const std::u16string missing = Win(u"missing.dll");
  for (const WCHAR* path : {static_cast<const WCHAR*>(nullptr), u"", missing.c_str(), plain.c_str()}) {
    EXPECT_EQ(GetFileVersionString(path), u"0.0.0.0");
  }
}

TEST_F(FileNamesTest, FileVersionStringOfAModuleWithVersionInformation) {
  // The test program carries the plug-in's resources, version included.
  WCHAR program[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  EXPECT_EQ(GetFileVersionString(program), u"2026.2.0.0");
}

// The folder includes the drive and keeps its last separator; the extension comes without its dot
// and starts after the last dot of the name. In "C:\dir.d\noext" the dot belongs to the folder, so
// the extension is empty. Without a drive the root is a single backslash. Forward slashes separate
// too, but stay as they are in the folder.
TEST(SplitPathTest, SplitsIntoRootFolderNameAndExtension) {
  const struct {
    const WCHAR* path;
    const WCHAR* root;
    const WCHAR* folder;
    const WCHAR* name;
    const WCHAR* extension;
  } cases[] = {
      {u"C:\\dir\\sub\\report.ppdf", u"C:\\", u"C:\\dir\\sub\\", u"report", u"ppdf"},
      {u"Z:\\home\\u\\archive.tar.gz", u"Z:\\", u"Z:\\home\\u\\", u"archive.tar", u"gz"},
      {u"C:\\dir.d\\noext", u"C:\\", u"C:\\dir.d\\", u"noext", u""},
      {u"C:/mixed/sep.pdf", u"C:\\", u"C:/mixed/", u"sep", u"pdf"},
      {u"C:\\dir\\", u"C:\\", u"C:\\dir\\", u"", u""},
      {u"bare.pdf", u"\\", u"", u"bare", u"pdf"},
      {u"", u"\\", u"", u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.path));
    std::u16string root, folder, name, extension;
    // SplitPath also takes null for parts the caller does not want, as the temp-name test above
    // does.
    SplitPath(c.path, &root, &folder, &name, &extension);
    EXPECT_EQ(root, c.root);
    EXPECT_EQ(folder, c.folder);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(extension, c.extension);
  }
}

// ---- Helpers that reach the host

class HostHelpersTest : public qtest::PluginTest {
 protected:
  void SetUp() override {
    qtest::PluginTest::SetUp();
    // The host is shared between tests, so its language is noted before a test changes it and put
    // back in TearDown.
    savedLanguage_ = host().UiLanguage();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    native_ = qtest::MakeScratchDir(std::string("HostHelpers_") + info->name());
    win_ = qw::NativePathToWin(native_);
  }
  void TearDown() override {
    host().SetUiLanguage(savedLanguage_);
    // Done for all tests, though one alone switches the folder off; left off, it would break later
    // tests that need it.
    host().SetAppDataAvailable(true);
    qtest::PluginTest::TearDown();
  }
  std::u16string Win(const std::u16string& file) const { return win_ + u"\\" + file; }
  std::string Native(const std::string& file) const { return native_ + "/" + file; }
  // The parent of the host's application-data folder.
  static std::u16string AppDataParent() {
    const std::u16string folder = host().AppDataFolder();
    return folder.substr(0, folder.rfind(u'\\'));
  }

  int32_t savedLanguage_ = 1033;
  std::string native_;
  std::u16string win_;
};

TEST_F(HostHelpersTest, FileNameFromPath) {
  const struct {
    const WCHAR* path;
    const WCHAR* expected;
  } cases[] = {
      {u"C:\\a\\b\\report.pdf", u"report.pdf"},
      {u"Z:\\x\\archive.tar.gz", u"archive.tar.gz"},
      {u"C:\\a\\noext", u"noext"},
      {u"C:\\a\\dot.", u"dot."},
      {u"plain.pdf", u"plain.pdf"},
      {u"C:\\a\\", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(qw::WideToUtf8(c.path));
    // The string starts with other text to show that it is replaced, even by an empty name when
    // the path ends in a backslash.
    CHostWideString name(u"previous", -1);
    GetFileNameFromPath(c.path, name);
    EXPECT_EQ(std::u16string(name.Text()), c.expected);
  }
}

// A free path is returned as given. Otherwise the extension is dropped and numbers are tried from
// 1, each with ".pdf". With a.pdf, a(1).pdf, a(2).pdf and a(4).pdf present the first gap is 3, so
// the result is a(3).pdf. A ".ppdf" thus turns into ".pdf" as soon as a number is needed.
TEST_F(HostHelpersTest, MakeUniquePdfPathCountsUpToAFreeName) {
  const struct {
    const char* label;
    std::vector<std::string> existing;
    std::u16string path;
    std::u16string expected;
  } cases[] = {
      {"free path is kept, extension and all", {}, u"report.ppdf", u"report.ppdf"},
      {"taken pdf", {"report.pdf"}, u"report.pdf", u"report(1).pdf"},
      {"taken ppdf becomes pdf", {"report.ppdf"}, u"report.ppdf", u"report(1).pdf"},
      {"taken ppdf and (1)", {"report.ppdf", "report(1).pdf"}, u"report.ppdf", u"report(2).pdf"},
      {"first free number wins", {"a.pdf", "a(1).pdf", "a(2).pdf", "a(4).pdf"}, u"a.pdf", u"a(3).pdf"},
      {"folder with the name counts", {"dir/", "dir(1).pdf/"}, u"dir", u"dir(2).pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Rebuilt for each row, because files left by an earlier row would use up numbers.
    std::filesystem::remove_all(native_);
    std::filesystem::create_directories(native_);
    for (const std::string& name : c.existing) {
      // A trailing slash in the table marks an entry to be made as a folder. Folders occupy a name
      // just as files do, so "dir" and "dir(1).pdf" lead to "dir(2).pdf".
      if (name.back() == '/') {
        std::filesystem::create_directory(Native(name.substr(0, name.size() - 1)));
      } else {
        WriteNative(Native(name), "x");
      }
    }
    CHostWideString out;
    ASSERT_TRUE(CQIPCPlgApp::MakeUniquePdfPath(Win(c.path).c_str(), out));
    EXPECT_EQ(std::u16string(out.Text()), Win(c.expected));
  }
}

TEST_F(HostHelpersTest, MakeUniquePdfPathRefusesAnEmptyPath) {
  CHostWideString out(u"unchanged", -1);
  EXPECT_FALSE(CQIPCPlgApp::MakeUniquePdfPath(u"", out));
  // Null is treated like the empty path, and in both cases the output keeps its text.
  EXPECT_FALSE(CQIPCPlgApp::MakeUniquePdfPath(nullptr, out));
  EXPECT_EQ(std::u16string(out.Text()), u"unchanged");
}

TEST_F(HostHelpersTest, ConfigurationFoldersLieUnderTheParentOfTheAppDataFolder) {
  const std::u16string rms = AppDataParent() + u"\\RMS";
  // Asking for the path creates the folders on the way but not the file, so a caller still has to
  // deal with a missing RMSSetting.xml.
  EXPECT_EQ(GetRMSSettingXmlPath(), rms + u"\\Configuration\\RMSSetting.xml");
  EXPECT_TRUE(IsFolder(rms + u"\\Configuration"));
  EXPECT_FALSE(FileExists((rms + u"\\Configuration\\RMSSetting.xml").c_str()));

  std::u16string folder;
  EXPECT_TRUE(GetUnofficialTemplatesFolder(folder));
  EXPECT_EQ(folder, rms + u"\\UnofficialTemplates");
  EXPECT_TRUE(IsFolder(folder));
  // Existing folders are used again.
  EXPECT_TRUE(GetUnofficialTemplatesFolder(folder));
  EXPECT_EQ(folder, rms + u"\\UnofficialTemplates");
}

TEST_F(HostHelpersTest, ConfigurationFoldersWithoutAnAppDataFolder) {
  host().SetAppDataAvailable(false);
  // The two helpers report the failure differently: this one returns an empty path, the other
  // returns false and leaves its argument alone.
  EXPECT_EQ(GetRMSSettingXmlPath(), u"");
  std::u16string folder = u"unchanged";
  EXPECT_FALSE(GetUnofficialTemplatesFolder(folder));
  EXPECT_EQ(folder, u"unchanged");
}

// The languages form a list and not a range. 49011 and 49012 lie between listed values and still
// use the point, and 49008 and 49040 check both ends.
TEST_F(HostHelpersTest, UiLanguageUsesDecimalComma) {
  const int32_t commaLanguages[] = {49009, 49010, 49013, 49014, 49016, 49018, 49022,
                                    49023, 49024, 49025, 49027, 49030, 49039};
  for (int32_t language : commaLanguages) {
    host().SetUiLanguage(language);
    EXPECT_TRUE(UiLanguageUsesDecimalComma()) << language;
  }
  for (int32_t language : {1033, 1031, 49008, 49011, 49012, 49040, 0}) {
    host().SetUiLanguage(language);
    EXPECT_FALSE(UiLanguageUsesDecimalComma()) << language;
  }
}

// Separators of both kinds are turned into the wanted one, wherever they stand. "1.234,5" becomes
// "1,234,5", so a grouping mark is not told apart from the decimal one. With forcePoint the
// language no longer matters: 49039 then gives "1.234.5" for "1,234.5".
TEST_F(HostHelpersTest, LocalizeDecimalSeparator) {
  const struct {
    int32_t language;
    BOOL forcePoint;
    const WCHAR* text;
    const WCHAR* expected;
  } cases[] = {
      {49009, FALSE, u"1.5", u"1,5"},
      {49009, FALSE, u"1,5", u"1,5"},
      {49009, FALSE, u"1.234,5", u"1,234,5"},
      {1033, FALSE, u"1,5", u"1.5"},
      {1033, FALSE, u"2.50", u"2.50"},
      {49009, TRUE, u"1,5", u"1.5"},
      {1033, TRUE, u"1,5", u"1.5"},
      {49039, TRUE, u"1,234.5", u"1.234.5"},
      {49009, FALSE, u"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.language) + " " + qw::WideToUtf8(c.text));
    host().SetUiLanguage(c.language);
    std::u16string text = c.text;
    LocalizeDecimalSeparator(text, c.forcePoint);
    EXPECT_EQ(text, c.expected);
  }
}

// A plug-in counts as available if it is loaded under its name or if its file is in the plug-ins
// folder; one of the two is enough. The first row finds it by name although the file is absent,
// and the second by file alone. A null name fails even though the file is there.
TEST_F(HostHelpersTest, SiblingPluginAvailability) {
  const std::u16string bonded = qw::Utf8ToWide(plugin_->internalName);
  const std::string probeFile = "HelpersTestProbe.qpi";
  const std::string probeNative = host().PluginsFolderNative() + "/" + probeFile;
  std::filesystem::create_directories(host().PluginsFolderNative());
  WriteNative(probeNative, "x");
  const struct {
    const char* label;
    const WCHAR* name;
    const WCHAR* file;
    BOOL expected;
  } cases[] = {
      {"loaded", bonded.c_str(), u"NotThere.qpi", TRUE},
      {"installed, not loaded", u"QueltInnerPluginNotLoaded", u"HelpersTestProbe.qpi", TRUE},
      {"neither", u"QueltInnerPluginNotLoaded", u"NotThere.qpi", FALSE},
      {"null name", nullptr, u"HelpersTestProbe.qpi", FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsSiblingPluginAvailable(c.name, c.file), c.expected);
  }
  // The plug-ins folder is the host's and not this test's, so the dummy file must not stay in it.
  std::filesystem::remove(probeNative);
}

TEST_F(HostHelpersTest, LanguageName) {
  CHostWideString name(u"unchanged", -1);
  EXPECT_TRUE(GetLanguageName(1033, name));
  EXPECT_NE(std::u16string(name.Text()).find(u"English"), std::u16string::npos) << qw::WideToUtf8(name.Text());

  CHostWideString other(u"unchanged", -1);
  // An unknown language leaves the text as it was, so callers have to look at the result before
  // using the name.
  EXPECT_FALSE(GetLanguageName(0, other));
  EXPECT_EQ(std::u16string(other.Text()), u"unchanged");
  EXPECT_FALSE(GetLanguageName(1033, nullptr));
}

TEST_F(HostHelpersTest, FormatDateAndTimeUseTheUsersLocale) {
  // Fixes the user's locale, as the expected texts would otherwise depend on the machine.
  SettingOverride locale("USER_LCID", "1033");
  // The third member of SYSTEMTIME is the day of the week and the fourth the day. This is Friday,
  // 1 March 2024, 14:07:09, hence "3/1/2024" and not the 5th.
  const SYSTEMTIME time{2024, 3, 5, 1, 14, 7, 9, 0};
  CHostWideString date;
  CHostWideString clock;
  ASSERT_TRUE(FormatDate(&time, date));
  ASSERT_TRUE(FormatTime(&time, clock));
  EXPECT_EQ(std::u16string(date.Text()), u"3/1/2024");
  EXPECT_EQ(std::u16string(clock.Text()), u"2:07:09 PM");
}

TEST_F(HostHelpersTest, FormatDateAndTimeRefuseMissingArguments) {
  const SYSTEMTIME time{2024, 3, 5, 1, 14, 7, 9, 0};
  CHostWideString text(u"unchanged", -1);
  EXPECT_FALSE(FormatDate(nullptr, text));
  EXPECT_FALSE(FormatTime(nullptr, text));
  EXPECT_FALSE(FormatDate(&time, nullptr));
  EXPECT_FALSE(FormatTime(&time, nullptr));
  EXPECT_EQ(std::u16string(text.Text()), u"unchanged");
}

// ---- E-mail addresses and semicolon lists

TEST(EmailAddressTest, SyntaxCheck) {
  const struct {
    const WCHAR* address;
    BOOL valid;
  } cases[] = {
      {u"someone@example.com", TRUE},
      {u"Some.One@Example.COM", TRUE},           // checked lower-cased
      {u"some one@example.com", TRUE},           // a blank before the at-sign is allowed
      {u"a+b!#$%@example.com", TRUE},            // other local characters are allowed
      {u"user@mail.example-site.co.uk", TRUE},
      {u"user@_host.org", TRUE},
      {u"user@9host.org", TRUE},
      {u"user@h!st.org", TRUE},                  // only the first domain character is checked before the first dot
      {u"a@bc.d", TRUE},
      {u"", FALSE},
      {u"no-at-sign.example.com", FALSE},
      {u"@example.com", FALSE},                  // at-sign first
      {u"a@b@example.com", FALSE},               // two at-signs
      {u"some,one@example.com", FALSE},
      {u"\"quoted\"@example.com", FALSE},
      {u"a(b)@example.com", FALSE},
      {u"a:b@example.com", FALSE},
      {u"a;b@example.com", FALSE},
      {u"<a>@example.com", FALSE},
      {u"[a]@example.com", FALSE},
      {u"user@example", FALSE},                  // no dot after the at-sign
      {u"user@.com", FALSE},                     // dot right after the at-sign
      {u"user@example.", FALSE},                 // the first dot is last
      {u"user@example.com.", FALSE},             // ends with a dot
      {u"user@-example.com", FALSE},             // first domain character "-"
      {u"user@example.c0m", FALSE},              // digit in the top-level part
      {u"user@example.co_m", FALSE},
      {u"user@example.com ", FALSE},             // blank in the top-level part
      {u"user@mail.exa mple.com", FALSE},        // blank between the dots
      {u"user@mail.ex!ample.com", FALSE},
      {u"user@mail.ex_am-ple.com", TRUE},
      {u"user@ex\u00e4mple.com", TRUE},          // before the first dot, not checked
      {u"user@example.c\u00f6m", FALSE},         // top-level letters are a to z only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidEmailAddress(c.address), c.valid) << qw::WideToUtf8(c.address);
  }
  EXPECT_FALSE(IsValidEmailAddress(nullptr));
}

TEST(EmailAddressTest, FindInvalidEmailAddressInLists) {
  const struct {
    const WCHAR* list;
    BOOL allValid;
    const WCHAR* invalid;  // the entry reported; null when all pass
  } cases[] = {
      {nullptr, TRUE, nullptr},
      {u"", TRUE, nullptr},
      {u"a@x.com", TRUE, nullptr},
      {u"a@x.com; b@y.org ;  ", TRUE, nullptr},   // trailing ";" and blanks
      {u" a@x.com ;b@y.org;;;", TRUE, nullptr},
      {u"a@x.com;;b@y.org", FALSE, u""},          // an empty entry between two ";"
      {u"a@x.com;  bad  ;c@z.com", FALSE, u"bad"},
      {u"a@x.com;b,c@y.org;also bad", FALSE, u"b,c@y.org"},
      {u" ; ", FALSE, u""},                        // blanks only: one empty entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list ? qw::WideToUtf8(c.list) : "null");
    // A list without errors must leave this text alone, so callers should read it only after a
    // FALSE.
    std::u16string invalid = u"unset";
    EXPECT_EQ(FindInvalidEmailAddress(c.list, invalid), c.allValid);
    EXPECT_EQ(invalid, c.invalid ? c.invalid : u"unset");
  }
}

// The index starts at 0 and empty entries count, so "b" in "a;;b" is number 2. SplitSemicolonList
// skips such entries, so an index used here does not fit its result. A negative index and one past
// the end both give FALSE.
TEST(SemicolonListTest, GetSemicolonToken) {
  const struct {
    const WCHAR* list;
    int index;
    BOOL found;
    const WCHAR* token;  // null when not found (the out text stays as it was)
  } cases[] = {
      {u"a;;b", 0, TRUE, u"a"},
      {u"a;;b", 1, TRUE, u""},
      {u"a;;b", 2, TRUE, u"b"},
      {u"a;;b", 3, FALSE, nullptr},
      {u"a; b ;", 1, TRUE, u" b"},     // trailing blanks and ";" of the list go; entries keep theirs
      {u"a; b ;", 2, FALSE, nullptr},
      {u"one", 0, TRUE, u"one"},
      {u"one", 1, FALSE, nullptr},
      {u"", 0, FALSE, nullptr},
      {nullptr, 0, FALSE, nullptr},
      {u"a;b", -1, FALSE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.list ? qw::WideToUtf8(c.list) : "null") + " #" + std::to_string(c.index));
    std::u16string token = u"unset";
    EXPECT_EQ(GetSemicolonToken(c.list, c.index, token), c.found);
    EXPECT_EQ(token, c.token ? c.token : u"unset");
  }
}

TEST(SemicolonListTest, SplitSemicolonListTrimsAndSkipsEmptyEntries) {
  const struct {
    const WCHAR* list;
    std::vector<std::u16string> expected;
  } cases[] = {
      {u" a ; ;b;; c ;", {u"a", u"b", u"c"}},
      {u"single", {u"single"}},
      {u"\tx y\t", {u"x y"}},
      {u";;  ;", {}},
      {u"", {}},
      {nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list ? qw::WideToUtf8(c.list) : "null");
    // The helper appends and does not clear, so a caller that reuses a vector keeps its old
    // entries.
    std::vector<std::u16string> entries = {u"before"};
    SplitSemicolonList(c.list, entries);
    std::vector<std::u16string> expected = {u"before"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(entries, expected);
  }
}

TEST(TextConversionTest, WideToAnsiBuffer) {
  const struct {
    const WCHAR* text;
    std::string expected;
  } cases[] = {
      {u"192.168.0.1", "192.168.0.1"},
      {u"", ""},
      {u"caf\u00e9", "caf\xC3\xA9"},  // the ANSI code page is UTF-8 here
  };
  for (const auto& c : cases) {
    char* buffer = nullptr;
    ASSERT_TRUE(WideToAnsiBuffer(&buffer, c.text));
    // The caller owns the buffer and frees it with delete[].
    std::unique_ptr<char[]> owned(buffer);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(std::string(buffer), c.expected);
  }
  char sentinel = 0;
  char* buffer = &sentinel;
  EXPECT_FALSE(WideToAnsiBuffer(&buffer, nullptr));
  // A failure sets the pointer to null here, unlike ReadWholeFile, which leaves its output as it
  // was.
  EXPECT_EQ(buffer, nullptr);
}

// ---- Registry

class RegistryHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    key_ = u"Software\\QueltTests\\Helpers\\" + qw::Utf8ToWide(info->name());
    // Also deleted before the test, since a run that was broken off may have left values in the
    // user's hive.
    RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str());
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, key_.c_str()); }

  std::u16string key_;
};

TEST_F(RegistryHelpersTest, StringsLongerThan129CharactersReadAsEmpty) {
  // The lengths surround the limit: 129 characters and the terminator fill 130 places, or 260
  // bytes. One character more gives an empty string and not a shortened one, so a value that is
  // too long looks the same as a missing one.
  for (size_t length : {0u, 1u, 128u, 129u, 130u, 131u, 200u}) {
    SCOPED_TRACE(length);
    const std::u16string text(length, u'x');
    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key_.c_str(), u"Value", text.c_str()));
    EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key_.c_str(), u"Value"), length <= 129 ? text : u"");
  }
}

TEST_F(RegistryHelpersTest, WriteRegistryStringCreatesTheKeyAndCountsTheTerminator) {
  // Neither this key nor its parents exist yet, so the write has to create several levels at once.
  const std::u16string nested = key_ + u"\\Deeper\\Still";
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, nested.c_str(), u"IEOpenType", u"OpenInLocal"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nested.c_str(), 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // With a null data pointer the query returns only the type and the size, which counts bytes
  // including the terminator.
  EXPECT_EQ(RegQueryValueExW(key, u"IEOpenType", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, (11u + 1u) * sizeof(WCHAR));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, nested.c_str(), u"IEOpenType"), u"OpenInLocal");
}

// For strings and numbers the helpers do not report a failure, so a missing value cannot be told
// from a stored empty string or 0. The binary reader alone returns FALSE.
TEST_F(RegistryHelpersTest, MissingKeysAndValuesReadAsEmptyOrZero) {
  const std::u16string missingKey = key_ + u"\\Missing";
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key_.c_str(), u"Present", u"x"));
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, missingKey.c_str(), u"Present"), u"");
  EXPECT_EQ(ReadRegistryString(HKEY_CURRENT_USER, key_.c_str(), u"Absent"), u"");
  EXPECT_EQ(ReadRegistryDword(HKEY_CURRENT_USER, missingKey.c_str(), u"Present"), 0u);
  EXPECT_EQ(ReadRegistryDword(HKEY_CURRENT_USER, key_.c_str(), u"Absent"), 0u);
  BYTE buffer[8] = {};
  DWORD size = sizeof buffer;
  EXPECT_FALSE(ReadRegistryBinary(HKEY_CURRENT_USER, missingKey.c_str(), u"Present", &size, buffer));
  EXPECT_FALSE(ReadRegistryBinary(HKEY_CURRENT_USER, key_.c_str(), u"Absent", &size, buffer));
}

// The type stored decides and not the content: the text "42" is not converted, and four binary
// bytes are refused although their size would fit. The number has its top bit set, so a detour
// through a signed type would be more likely to show.
TEST_F(RegistryHelpersTest, ReadRegistryDwordTakesOnlyNumbers) {
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key_.c_str(), u"Text", u"42"));
  const DWORD number = 0xA1B2C3D4;
  const BYTE fourBytes[4] = {1, 2, 3, 4};
  ASSERT_TRUE(WriteRegistryValue(HKEY_CURRENT_USER, key_.c_str(), u"Number", REG_DWORD,
                                 reinterpret_cast<const BYTE*>(&number), sizeof number));
  ASSERT_TRUE(WriteRegistryValue(HKEY_CURRENT_USER, key_.c_str(), u"Binary", REG_BINARY, fourBytes, 4));
  const struct {
    const WCHAR* name;
    DWORD expected;
  } cases[] = {{u"Number", number}, {u"Text", 0}, {u"Binary", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(ReadRegistryDword(HKEY_CURRENT_USER, key_.c_str(), c.name), c.expected) << qw::WideToUtf8(c.name);
  }
}

TEST_F(RegistryHelpersTest, BinaryValuesRoundTrip) {
  // WriteRegistryValue does not create keys, so a string is written first to bring the key into
  // being.
  ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, key_.c_str(), u"Seed", u""));
  const BYTE data[5] = {0x00, 0xFF, 0x10, 0x20, 0x30};
  ASSERT_TRUE(WriteRegistryValue(HKEY_CURRENT_USER, key_.c_str(), u"Blob", REG_BINARY, data, sizeof data));

  BYTE buffer[16] = {};
  // The size goes in as the room in the buffer and comes back as the number of bytes read: 16
  // becomes 5.
  DWORD size = sizeof buffer;
  ASSERT_TRUE(ReadRegistryBinary(HKEY_CURRENT_USER, key_.c_str(), u"Blob", &size, buffer));
  EXPECT_EQ(size, sizeof data);
  EXPECT_EQ(Bytes(buffer, size), Bytes(data, sizeof data));

  BYTE small[2] = {};
  // Five bytes do not fit into two, and the call fails rather than returning part of the value.
  DWORD smallSize = sizeof small;
  EXPECT_FALSE(ReadRegistryBinary(HKEY_CURRENT_USER, key_.c_str(), u"Blob", &smallSize, small));
}

TEST_F(RegistryHelpersTest, WriteRegistryValueNeedsAnExistingKey) {
  const std::u16string missingKey = key_ + u"\\Missing";
  const DWORD one = 1;
  EXPECT_FALSE(WriteRegistryValue(HKEY_CURRENT_USER, missingKey.c_str(), u"V", REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&one), sizeof one));
  HKEY key = nullptr;
  // The failed write must not have created the key as a side effect.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, missingKey.c_str(), 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryHelpersTest, EnumRegistrySubKeysAppendsNamesInOrder) {
  for (const WCHAR* name : {u"Alpha", u"Beta", u"Gamma"}) {
    ASSERT_TRUE(WriteRegistryString(HKEY_CURRENT_USER, (key_ + u"\\" + name).c_str(), u"v", u"x"));
  }
  std::vector<std::u16string> names = {u"before"};
  // The count covers only the names added by this call: 3 here, while the vector holds 4 because
  // the earlier entry stays in front.
  EXPECT_EQ(EnumRegistrySubKeys(HKEY_CURRENT_USER, key_.c_str(), names), 3);
  ASSERT_EQ(names.size(), 4u);
  EXPECT_EQ(names[0], u"before");
  std::vector<std::u16string> found(names.begin() + 1, names.end());
  // Sorted before the comparison, so the check holds for whatever order the registry lists the
  // keys in.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::u16string>{u"Alpha", u"Beta", u"Gamma"}));

  std::vector<std::u16string> none;
  EXPECT_EQ(EnumRegistrySubKeys(HKEY_CURRENT_USER, (key_ + u"\\Alpha").c_str(), none), 0);
  // A missing key gives 0 just like a key without subkeys, so the count does not tell them apart.
  EXPECT_EQ(EnumRegistrySubKeys(HKEY_CURRENT_USER, (key_ + u"\\Missing").c_str(), none), 0);
  EXPECT_TRUE(none.empty());
}

TEST_F(RegistryHelpersTest, EnumRegistrySubKeysReadsKeysTheUserMayNotChange) {
  // The machine hive is read-only to an ordinary user: listing must still work.
  const std::u16string machineKey = u"SOFTWARE\\QueltTests\\HelpersEnum";
  {
    // Confined to this block, so that the hive is read-only again when the listing below runs. An
    // enumeration that opened the key with write access would fail there.
    SettingOverride writable("MACHINE_WRITABLE", "1");
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, (machineKey + u"\\Profile").c_str(), u"v", u"x"));
  }
  std::vector<std::u16string> names;
  EXPECT_EQ(EnumRegistrySubKeys(HKEY_LOCAL_MACHINE, machineKey.c_str(), names), 1);
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Profile"}));
  // Full access is refused there, so a value write into the key fails.
  EXPECT_FALSE(WriteRegistryValue(HKEY_LOCAL_MACHINE, machineKey.c_str(), u"v", REG_SZ,
                                  reinterpret_cast<const BYTE*>(u"y"), 4));
  // Needed to delete the key again; it stays in force until the test ends.
  SettingOverride writable("MACHINE_WRITABLE", "1");
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, machineKey.c_str());
}

// ---- System

TEST(SystemHelpersTest, SystemTimeToLocalUsesTheLocalZone) {
  // A positive offset lies ahead of universal time. 23:30:15 on Tuesday, 5 March, plus 120 minutes
  // is 01:30:15 on Wednesday the 6th, so the day of the week moves as well. The second row goes
  // back 300 minutes across the turn of the year.
  const struct {
    const char* offsetMinutes;
    SYSTEMTIME universal;
    SYSTEMTIME local;
  } cases[] = {
      {"120", {2024, 3, 5, 1, 23, 30, 15, 250}, {2024, 3, 6, 2, 1, 30, 15, 250}},
      {"-300", {2024, 1, 1, 1, 2, 0, 0, 0}, {2023, 12, 0, 31, 21, 0, 0, 0}},
      {"0", {2024, 2, 4, 29, 12, 0, 0, 0}, {2024, 2, 4, 29, 12, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offsetMinutes);
    SettingOverride zone("UTC_OFFSET_MINUTES", c.offsetMinutes);
    SYSTEMTIME local{};
    ASSERT_TRUE(SystemTimeToLocal(&c.universal, &local));
    // SYSTEMTIME consists of eight 16-bit fields without gaps, so a byte comparison covers them
    // completely, milliseconds included.
    EXPECT_EQ(std::memcmp(&local, &c.local, sizeof local), 0)
        << local.wYear << "-" << local.wMonth << "-" << local.wDay << " " << local.wHour << ":"
        << local.wMinute << " dow " << local.wDayOfWeek;
  }
  SYSTEMTIME out{};
  const SYSTEMTIME in{2024, 1, 1, 1, 0, 0, 0, 0};
  EXPECT_FALSE(SystemTimeToLocal(nullptr, &out));
  EXPECT_FALSE(SystemTimeToLocal(&in, nullptr));
}

TEST(SystemHelpersTest, InternetConnectionFollowsTheConnectionState) {
  {
    // The inner block ends this override before the next one begins, so that the two do not
    // overlap on the same setting.
    SettingOverride offline("CONNECTED", "0");
    EXPECT_FALSE(IsInternetConnected());
  }
  SettingOverride online("CONNECTED", "1");
  EXPECT_TRUE(IsInternetConnected());
}

TEST(SystemHelpersTest, LocalIPv4Address) {
  {
    SettingOverride name("HOST_NAME", "localhost");
    std::u16string address = u"unset";
    GetLocalIPv4Address(address);
    // The loopback range is checked by its beginning alone, as the exact address depends on the
    // machine's name resolution.
    EXPECT_EQ(address.rfind(u"127.", 0), 0u) << qw::WideToUtf8(address);
  }
  SettingOverride name("HOST_NAME", "no-such-host.invalid");
  std::u16string address = u"unset";
  GetLocalIPv4Address(address);
  // The helper returns nothing, so text that has not changed is the one sign that the name could
  // not be resolved.
  EXPECT_EQ(address, u"unset");
}

TEST(SystemHelpersTest, PluginInstanceHandleServesThePluginsResources) {
  AFX_MODULE_STATE* const before = AfxGetModuleState();
  const HINSTANCE instance = GetPluginInstanceHandle();
  EXPECT_EQ(AfxGetModuleState(), before);  // the module state is restored
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance, AfxGetStaticModuleState()->m_hCurrentInstanceHandle);
  WCHAR text[64] = {};
  // Loading a string the plug-in is known to carry shows that the handle leads to its resources,
  // which a handle that is merely not null would not prove.
  EXPECT_GT(LoadStringW(instance, 1225, text, 64), 0);
  EXPECT_EQ(std::u16string(text), u"Do not show this message again");
}

}  // namespace

TEST(WindowHelpersTest, CenterWindowOverCentresWithinTheDesktop) {
  struct Case {
    RECT reference;
    int width, height;
    LONG x, y;
  };
  // Halves round toward zero; a window larger than the space left of or above
  // the reference stops at the desktop's edge.
  const Case cases[] = {
      {{100, 100, 501, 301}, 101, 51, 251, 176},
      {{0, 0, 200, 100}, 400, 300, 0, 0},
      {{1000, 500, 1400, 900}, 200, 100, 1100, 650},
  };
  // The expected places are those counted back from the right and bottom edges with each half cut
  // off by itself. In the first row that is 501 - 401/2 - 101/2 = 501 - 200 - 50 = 251, where
  // halving the difference of the widths would give 250. In the second row the result would be
  // negative and becomes 0.
  for (const auto& c : cases) {
    HWND reference = CreateWindowExW(0, u"Frame", u"r", 0, c.reference.left, c.reference.top,
                                     c.reference.right - c.reference.left, c.reference.bottom - c.reference.top,
                                     nullptr, nullptr, nullptr, nullptr);
    HWND window = CreateWindowExW(0, u"Dialog", u"w", 0, 5, 5, c.width, c.height, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(CenterWindowOver(reference, window));
    RECT placed{};
    GetWindowRect(window, &placed);
    EXPECT_EQ(placed.left, c.x);
    EXPECT_EQ(placed.top, c.y);
    // Centring moves the window and must not change its size.
    EXPECT_EQ(placed.right - placed.left, c.width);
    EXPECT_EQ(placed.bottom - placed.top, c.height);
    DestroyWindow(window);
    DestroyWindow(reference);
  }
  // Null windows are refused with FALSE.
  EXPECT_FALSE(CenterWindowOver(nullptr, nullptr));
}

namespace {

class WindowLookTest : public qtest::PluginTest {};

TEST_F(WindowLookTest, OnlyAWindowTallerThanTheWorkAreaGetsAScrollBarInLines) {
  // The work area is the 1080-pixel screen less a 40-pixel taskbar.
  HWND tall = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 1300, nullptr, nullptr, nullptr, nullptr);
  // Created with a scroll bar on purpose, so that the test shows the helper removing one that is
  // not needed and not just failing to add it.
  HWND small = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VSCROLL, 0, 0, 400, 600, nullptr, nullptr, nullptr, nullptr);
  HDC dc = GetDC(tall);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  ReleaseDC(tall, dc);
  // The height of a line comes from the font in use, so the expected values are calculated from it
  // and not written down as fixed numbers.
  const int line = metrics.tmHeight + metrics.tmExternalLeading;
  ASSERT_GT(line, 0);
  FitVerticalScrollBar(tall);
  EXPECT_TRUE(GetWindowLongPtrW(tall, GWL_STYLE) & WS_VSCROLL);
  // The structure's size and the mask have to be set before the call; SIF_ALL asks for range, page
  // and position together.
  SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
  ASSERT_TRUE(GetScrollInfo(tall, SB_VERT, &info));
  EXPECT_EQ(info.nMin, 0);
  // The range counts text lines and not pixels. If a line were 16 pixels high, the 1300 pixels
  // would give a maximum of 81 and the page, 1017 pixels, would be 63 lines.
  EXPECT_EQ(info.nMax, 1300 / line);
  EXPECT_EQ(info.nPage, static_cast<UINT>((1040 - 23) / line));
  EXPECT_EQ(info.nPos, 0);
  EXPECT_TRUE(qw::ScrollBarEnabled(tall, SB_VERT));
  FitVerticalScrollBar(small);
  EXPECT_FALSE(GetWindowLongPtrW(small, GWL_STYLE) & WS_VSCROLL);
  DestroyWindow(tall);
  DestroyWindow(small);
}

TEST_F(WindowLookTest, ATallWindowScrollsItsContentByLinesWithinItsRange) {
  HWND tall = CreateWindowExW(0, u"Static", u"", WS_POPUP | WS_VISIBLE, 0, 0, 400, 1300, nullptr, nullptr, nullptr, nullptr);
  HWND child = CreateWindowExW(0, u"Static", u"", WS_CHILD | WS_VISIBLE, 10, 100, 50, 20, tall, nullptr, nullptr, nullptr);
  FitVerticalScrollBar(tall);
  SCROLLINFO info{sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
  ASSERT_TRUE(GetScrollInfo(tall, SB_VERT, &info));
  // The furthest position still shows a full page, so it is the maximum less the page and not the
  // maximum itself.
  const int last = info.nMax - static_cast<int>(info.nPage);
  const auto position = [&] {
    SCROLLINFO now{sizeof now, SIF_POS, 0, 0, 0, 0, 0};
    GetScrollInfo(tall, SB_VERT, &now);
    return now.nPos;
  };
  // GetWindowRect answers in screen coordinates. Converting to the parent's client area gives a
  // value that changes only when the content is scrolled, whatever the parent's place on the
  // screen.
  const auto childTop = [&] {
    RECT r{};
    GetWindowRect(child, &r);
    POINT at{r.left, r.top};
    ScreenToClient(tall, &at);
    return static_cast<int>(at.y);
  };
  ScrollByLines(tall, SB_LINEUP);
  EXPECT_EQ(position(), 0) << "not above the top";
  ScrollByLines(tall, SB_LINEDOWN);
  EXPECT_EQ(position(), 1);
  // Only the direction is checked, as the distance depends on the height of the font's line.
  const int moved = 100 - childTop();
  EXPECT_GT(moved, 0) << "the content moved up by one line";
  ScrollByLines(tall, SB_PAGEDOWN);
  // A page down starts from position 1 and is cut off at the end of the range, whichever comes
  // first.
  EXPECT_EQ(position(), std::min(last, 1 + static_cast<int>(info.nPage)));
  ScrollByLines(tall, SB_BOTTOM);
  EXPECT_EQ(position(), last) << "the last page at most";
  ScrollByLines(tall, SB_TOP);
  EXPECT_EQ(position(), 0);
  // Line, page and end moves were added up in between. The child returns to exactly 100 only if
  // each move shifts it by the change in position that really took place, including where the
  // range cut it short.
  EXPECT_EQ(childTop(), 100) << "back where it was";
  // Destroying the parent destroys the child with it.
  DestroyWindow(tall);
}

TEST_F(WindowLookTest, VisualStylesFollowTheSystemsLibraries) {
  EXPECT_TRUE(IsVisualThemeActive());
  HWND list = CreateWindowExW(0, u"SysListView32", u"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(ApplyListViewTheme(list, u"Explorer", nullptr), S_OK);
  EXPECT_EQ(qw::WindowThemeName(list), u"Explorer");
  {
    qtest::ScopedSetting classic("VISUAL_STYLES", "0");
    EXPECT_FALSE(IsVisualThemeActive());
    HWND other = CreateWindowExW(0, u"SysListView32", u"", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
    // The answer 1 is S_FALSE, which SUCCEEDED also accepts. A caller who needs to know whether
    // the theme was applied has to compare with S_OK.
    EXPECT_EQ(ApplyListViewTheme(other, u"Explorer", nullptr), 1) << "no theme opens: nothing applied";
    EXPECT_EQ(qw::WindowThemeName(other), u"");
    DestroyWindow(other);
  }
  DestroyWindow(list);
}

}  // namespace
