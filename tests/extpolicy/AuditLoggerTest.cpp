// The usage audit without a service: the administrator's log policy, where a
// record goes, the local usage-log files and their resend of records that
// stay local.
#include "extpolicy/AuditLogger.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ExtPolicyTestSupport.h"
#include "StateDir.h"
#include "extpolicy/ServiceClient.h"
#include "shell/Helpers.h"
#include "shell/QIPCPlgApp.h"
#include "win32/paths.h"
#include "win32/registry.h"
#include "win32/settings.h"
#include "win32/sync.h"
#include "win32/text.h"
#include "win32/window.h"

namespace {

namespace fs = std::filesystem;

// The policy key of the viewer edition, which is the edition the tests run as. SetUp and TearDown
// both delete it, so a value left by one test cannot reach the next.
constexpr char16_t kVavuzoKey[] = u"Software\\Policies\\Quelt\\Vavuzo\\RMS\\AuditLog";
// Never reached: a record for it is sent only once it is a known log server,
// and without its extended configuration no request is built for it.
constexpr char16_t kKnownButSilent[] = u"http://127.0.0.1:1/audit-silent/qxrmsext/qxrmsextservice.asmx";
// Never added to the known log servers, so records for this address stay local. Most tests use it
// to get pending items without a send being tried.
constexpr char16_t kUnknown[] = u"http://audit-unknown.example/qxrmsext/qxrmsextservice.asmx";
constexpr auto kPatience = 30000u;

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the text after the two-byte mark without checking which mark it is. Files shorter than
// two bytes give an empty text, and an odd last byte is dropped: 7 bytes give (7 - 2) / 2 = 2
// characters. The copy keeps the machine's byte order, so it fits FF FE files on little-endian
// machines.
std::u16string FileText(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  if (bytes.size() < 2) return {};
  std::u16string text((bytes.size() - 2) / 2, u'\0');
  std::memcpy(text.data(), bytes.data() + 2, text.size() * 2);
  return text;
}

// The counterpart of FileText: the mark FF FE, then the characters in the machine's byte order,
// two bytes each.
void WriteLogText(const std::string& path, const std::u16string& text) {
  std::ofstream out(path, std::ios::binary);
  out.write("\xFF\xFE", 2);
  out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * 2));
}

// Builds one record with the attributes in the order the logger writes them, because the resend
// test compares whole files as text. Values are inserted without XML escaping, so they must not
// contain &, < or quotes.
std::u16string Item(const std::u16string& user, const std::u16string& url, const std::u16string& stamp,
                    int copies = 0) {
  return u"<Item Error=\"\" User=\"" + user + u"\" Action=\"Opened\" FileName=\"Plan.pdf\" DateTime=\"" + stamp +
         u"\" PrinterName=\"\" PrinterRange=\"\" Result=\"Success\" URL=\"" + url + u"\" Copies=\"" +
         qw::Utf8ToWide(std::to_string(copies)) + u"\"/>";
}

std::u16string LogDocument(const std::u16string& items) {
  return u"<?xml version=\"1.0\"?><Body><Log>" + items + u"</Log></Body>";
}

// "YYYY-MM-DD hh:mm:ss" followed by the closing quote.
bool IsStamp(const std::string& text) {
  // In this pattern "d" stands for a digit and other characters for themselves. The closing quote
  // is part of it, so callers pass 20 characters: 19 of the stamp and the quote. A longer stamp
  // would fail there.
  const std::string shape = "dddd-dd-dd dd:dd:dd\"";
  // The equal length is what makes indexing text with the pattern's positions valid below.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  return true;
}

// "Quelt_RMS_LOG_" + a registry-form GUID (upper-case digits) + ".xml".
bool IsLogFileName(const std::string& name) {
  const std::string prefix = "Quelt_RMS_LOG_";
  const std::string shape = "{hhhhhhhh-hhhh-hhhh-hhhh-hhhhhhhhhhhh}.xml";
  // Checks the total length before anything else, so that prefix.size() + i stays inside the name
  // in the loop.
  if (name.size() != prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = name[prefix.size() + i];
    // Lower-case hexadecimal digits are refused: "A" passes for an "h", "a" does not.
    if (shape[i] == 'h' ? !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) : c != shape[i])
      return false;
  }
  return true;
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so cannot stand in a
// function that returns a string. After a failed conversion the caller still gets a string.
std::string Native(const std::u16string& path) {
  std::string native;
  EXPECT_TRUE(qw::WinPathToNative(path, &native));
  return native;
}

// Takes the regular files directly in the folder and leaves out subfolders. The order is whatever
// the directory iteration gives, so tests with several files compare counts and not positions.
std::vector<std::string> LogFiles(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  return names;
}

// Gives each test its own log folder, set as the policy, and its own application data folder as
// the fallback. Loggers are made in the tests themselves, after the policy they need is in place.
class AuditLoggerTest : public exttest::ExtPolicyTest {
 protected:
  void SetUp() override {
    exttest::ExtPolicyTest::SetUp();
    // Has to come before the first change to HKEY_LOCAL_MACHINE, which the next line and SetPolicy
    // make.
    qw::SetSetting("MACHINE_WRITABLE", "1");
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVavuzoKey);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    folder_ = qtest::MakeScratchDir("audit_" + name);
    appData_ = qtest::MakeScratchDir("audit_appdata_" + name);
    // Points the fallback folder at a scratch folder, so that a test whose policy names no usable
    // folder does not write into a real user's data.
    setenv("APPDATA", appData_.c_str(), 1);
    SetPolicy(qw::NativePathToWin(folder_));
    theApp.AddKnownLogServer(kKnownButSilent);
  }
  // Undoes SetUp in reverse: the key is deleted while MACHINE_WRITABLE is still set, and the base
  // class is torn down last.
  void TearDown() override {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVavuzoKey);
    unsetenv("APPDATA");
    qw::ClearSetting("MACHINE_WRITABLE");
    exttest::ExtPolicyTest::TearDown();
  }
  // An ASSERT in a helper returns from the helper alone; the test is marked as failed but goes on
  // with the old policy value.
  static void SetPolicy(const std::u16string& localLogPath) {
    ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, kVavuzoKey, kLocalLogPathValue, localLogPath.c_str()));
  }
  // The folder a logger resolved, in native form.
  static std::string NativeFolder(AuditLogger& logger) {
    std::u16string folder;
    EXPECT_TRUE(logger.GetLogFolder(folder));
    std::string native;
    EXPECT_TRUE(qw::WinPathToNative(folder, &native));
    return native;
  }

  std::string folder_;
  std::string appData_;
};

TEST_F(AuditLoggerTest, PolicyKeyFollowsTheEdition) {
  EXPECT_EQ(GetAuditPolicyKeyPathFor(TRUE), u"Software\\Policies\\Quelt\\Norvik\\RMS\\AuditLog");
  EXPECT_EQ(GetAuditPolicyKeyPathFor(FALSE), u"Software\\Policies\\Quelt\\Vavuzo\\RMS\\AuditLog");
  // The host stand-in is the viewer edition.
  EXPECT_FALSE(IsEditorHost());
  // The function without an argument follows IsEditorHost(), so here it must give the viewer's
  // key.
  EXPECT_EQ(GetAuditPolicyKeyPath(), kVavuzoKey);
}

TEST_F(AuditLoggerTest, PolicyValueIsReadFromTheMachineKeyUpTo129Characters) {
  // 129 characters is the longest value accepted. One more is not cut to fit: the policy then
  // reads as empty, as if it were not set.
  const std::u16string longest(129, u'a');
  SetPolicy(longest);
  EXPECT_EQ(ReadLocalLogPathPolicy(), longest);
  SetPolicy(longest + u"a");
  EXPECT_EQ(ReadLocalLogPathPolicy(), u"");
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kVavuzoKey);
  EXPECT_EQ(ReadLocalLogPathPolicy(), u"");
  // The editor's key is not the viewer's.
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, GetAuditPolicyKeyPathFor(TRUE).c_str(), kLocalLogPathValue,
                                  u"C:\\Logs"));
  EXPECT_EQ(ReadLocalLogPathPolicy(), u"");
  // TearDown deletes the viewer's key alone, so the editor's tree written above has to be removed
  // here.
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"Software\\Policies\\Quelt\\Norvik");
}

TEST_F(AuditLoggerTest, RecordsGoLocalUnlessSentAndFallbackDecidesAfterAFailedSend) {
  AuditLogger logger;
  // Not a known log server: kept, never sent.
  EXPECT_NE(logger.LogAction(u"alice", u"Opened", u"Plan.pdf", u"", u"", 0, u"Success", kUnknown, nullptr, 0, 1), 0);
  EXPECT_EQ(logger.GetPendingItemCount(), 1);
  // Known, the send fails: kept only when allowed.
  EXPECT_NE(logger.LogAction(u"alice", u"Saved", u"Plan.pdf", u"", u"", 0, u"Success", kKnownButSilent, nullptr, 0, 1),
            0);
  EXPECT_EQ(logger.GetPendingItemCount(), 2);
  EXPECT_EQ(logger.LogAction(u"alice", u"Closed", u"Plan.pdf", u"", u"", 0, u"Success", kKnownButSilent, nullptr, 0, 0),
            0);
  EXPECT_EQ(logger.GetPendingItemCount(), 2);
  // Known in another letter case is known.
  std::u16string upper = kKnownButSilent;
  for (auto& c : upper) c = static_cast<char16_t>(c >= u'a' && c <= u'z' ? c - 32 : c);
  // Fallback is off again, so 0 is the answer of a server that was recognised and could not be
  // reached, the same as for the original spelling above.
  EXPECT_EQ(logger.LogAction(u"alice", u"Closed", u"Plan.pdf", u"", u"", 0, u"Success", upper, nullptr, 0, 0), 0);
  // Writes the two records kept above: the Opened one for the unknown server and the Saved one
  // whose send failed.
  EXPECT_TRUE(logger.WriteLocalLogFile());
}

TEST_F(AuditLoggerTest, EachFlushWritesANewFileThatReadsBack) {
  AuditLogger logger;
  // An empty flush returns 0 and must not create a file, or each idle logger would leave an empty
  // log behind.
  EXPECT_EQ(logger.WriteLocalLogFile(), 0) << "nothing to write";
  EXPECT_TRUE(LogFiles(folder_).empty());

  // This item brings its own time, which must be written as given. Its file name holds & and angle
  // brackets to show that values are escaped in the XML.
  logger.AddLocalItem(u"alice@example.com", u"Printed", u"Plan & <b>.pdf", u"Office Laser", u"1-3", 2, u"Success",
                      kUnknown, u"2024-03-07 09:05:00");
  // No time is given, so the logger stamps the item itself. The copies value -1 must come out as
  // -1 and not be turned into 0.
  logger.AddLocalItem(u"bob", u"Opened", u"x.pdf", u"", u"", -1, u"Fail", kUnknown);
  ASSERT_EQ(logger.WriteLocalLogFile(), 1);
  EXPECT_EQ(logger.GetPendingItemCount(), 0);
  auto files = LogFiles(folder_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(IsLogFileName(files[0])) << files[0];
  const std::string path = folder_ + "/" + files[0];
  EXPECT_EQ(ReadBytes(path).substr(0, 2), "\xFF\xFE");
  std::string text = qw::WideToUtf8(FileText(path));
  // The second item was stamped when it was added.
  const size_t bob = text.find("User=\"bob\"");
  ASSERT_NE(bob, std::string::npos) << text;
  // The search starts at bob's item, since the first item has a DateTime of its own earlier in the
  // text.
  const size_t stamp = text.find("DateTime=\"", bob);
  ASSERT_NE(stamp, std::string::npos) << text;
  // DateTime=" is 10 characters long, so the stamp starts at stamp + 10; 20 characters take in its
  // closing quote as well.
  EXPECT_TRUE(IsStamp(text.substr(stamp + 10, 20))) << text;
  // Replaces the 19 characters of the changing time with a fixed word, so that the whole document
  // can be compared exactly, including the attribute order.
  text.replace(stamp + 10, 19, "NOW");
  EXPECT_EQ(text, qw::WideToUtf8(LogDocument(
                      u"<Item Error=\"\" User=\"alice@example.com\" Action=\"Printed\" FileName=\"Plan &amp; "
                      u"&lt;b&gt;.pdf\" DateTime=\"2024-03-07 09:05:00\" PrinterName=\"Office Laser\" "
                      u"PrinterRange=\"1-3\" Result=\"Success\" URL=\"" +
                      std::u16string(kUnknown) + u"\" Copies=\"2\"/>" +
                      u"<Item Error=\"\" User=\"bob\" Action=\"Opened\" FileName=\"x.pdf\" DateTime=\"NOW\" "
                      u"PrinterName=\"\" PrinterRange=\"\" Result=\"Fail\" URL=\"" +
                      std::u16string(kUnknown) + u"\" Copies=\"-1\"/>")));

  // The next flush does not meet the file that is still there.
  const std::u16string firstPath = logger.GetLogFilePath();
  logger.AddLocalItem(u"carol", u"Opened", u"y.pdf", u"", u"", 0, u"Success", kUnknown);
  ASSERT_EQ(logger.WriteLocalLogFile(), 1);
  EXPECT_NE(logger.GetLogFilePath(), firstPath);
  EXPECT_EQ(LogFiles(folder_).size(), 2u);
}

TEST_F(AuditLoggerTest, ItemsStayInMemoryWhenAFlushCannotWrite) {
  AuditLogger logger;
  // Resolves the folder while it still exists. A logger that first looked after the removal would
  // find the policy folder missing and use the application data folder, and the flush below would
  // then succeed.
  ASSERT_EQ(NativeFolder(logger), folder_);
  fs::remove_all(folder_);
  logger.AddLocalItem(u"alice", u"Opened", u"Plan.pdf", u"", u"", 0, u"Success", kUnknown);
  // The failed flush returns 0 and must leave the item pending; clearing the list before the write
  // has succeeded would lose the record.
  EXPECT_EQ(logger.WriteLocalLogFile(), 0);
  EXPECT_EQ(logger.GetPendingItemCount(), 1);
  fs::create_directories(folder_);
  logger.AddLocalItem(u"bob", u"Opened", u"Plan.pdf", u"", u"", 0, u"Success", kUnknown);
  // The next flush that can write takes the old item along with the new one, in a single file.
  ASSERT_EQ(logger.WriteLocalLogFile(), 1);
  const auto files = LogFiles(folder_);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = qw::WideToUtf8(FileText(folder_ + "/" + files[0]));
  EXPECT_NE(text.find("User=\"alice\""), std::string::npos);
  EXPECT_NE(text.find("User=\"bob\""), std::string::npos);
}

TEST_F(AuditLoggerTest, FolderFallsBackToTheApplicationDataFolder) {
  // The fallback is this fixed path below APPDATA. The test does not create it, so the directory
  // check in the loop shows that the logger does.
  const std::string expected = appData_ + "/Quelt Software/RMS/LogToServer/";
  fs::create_directories(folder_ + "/sub");
  std::ofstream(folder_ + "/afile").put('x');
  // One policy value and the folder it must lead to, both with a trailing slash in the expected
  // folder.
  struct Case {
    const char* name;
    std::u16string policy;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {"existing folder", qw::NativePathToWin(folder_ + "/sub"), folder_ + "/sub/"},
      {"ends with a slash", qw::NativePathToWin(folder_) + u"/", folder_ + "/"},
      {"names a file", qw::NativePathToWin(folder_ + "/afile"), expected},
      {"missing folder", qw::NativePathToWin(folder_ + "/missing"), expected},
      {"unset", u"", expected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetPolicy(c.policy);
    // A new logger for each case, because a logger keeps the folder it has once resolved and would
    // not notice the changed policy.
    AuditLogger logger;
    std::u16string folder;
    ASSERT_TRUE(logger.GetLogFolder(folder));
    std::string native;
    ASSERT_TRUE(qw::WinPathToNative(folder, &native));
    // The native form carries no trailing separator, so it is removed from the expected path too:
    // parent_path() of "x/sub/" is "x/sub".
    EXPECT_EQ(fs::path(native).lexically_normal(), fs::path(c.folder).lexically_normal().parent_path());
    // The resolved folder always ends in a separator: a final "/" of the policy is kept, and in
    // the other cases "\" is added.
    EXPECT_EQ(folder.back(), c.policy.empty() || c.policy.back() != u'/' ? u'\\' : u'/');
    EXPECT_TRUE(fs::is_directory(native));
    ASSERT_TRUE(logger.ResolveLogFilePath());
    const std::u16string path = logger.GetLogFilePath();
    // The file prefix Quelt_RMS_LOG_ has 14 characters. Comparing folder and prefix as one piece
    // shows that the file name follows the folder directly.
    EXPECT_EQ(path.substr(0, folder.size() + 14), folder + kUsageLogFilePrefix);
  }
  // A policy folder ending with "/" gets no "\" added.
  SetPolicy(qw::NativePathToWin(folder_) + u"/");
  AuditLogger logger;
  ASSERT_TRUE(logger.ResolveLogFilePath());
  const std::u16string path = logger.GetLogFilePath();
  // The prefix's "/" is found exactly where the folder without its slash ends, so a single
  // separator stands between them.
  EXPECT_EQ(path.find(u"/Quelt_RMS_LOG_"), qw::NativePathToWin(folder_).size()) << qw::WideToUtf8(path);
}

TEST_F(AuditLoggerTest, NoFolderMeansNothingIsWrittenAndNothingIsLost) {
  SetPolicy(u"");
  setenv("APPDATA", "", 1);  // a session without the variable
  AuditLogger logger;
  std::u16string folder;
  // With neither a policy folder nor APPDATA there is no place to write, and the call reports it
  // instead of inventing one.
  EXPECT_FALSE(logger.GetLogFolder(folder));
  logger.AddLocalItem(u"alice", u"Opened", u"Plan.pdf", u"", u"", 0, u"Success", kUnknown);
  EXPECT_EQ(logger.WriteLocalLogFile(), 0);
  EXPECT_EQ(logger.GetPendingItemCount(), 1);
  // Once a folder is configured the items are written.
  SetPolicy(qw::NativePathToWin(folder_));
  // The same logger succeeds now, so a failed search for a folder must not be remembered, unlike a
  // successful one.
  EXPECT_EQ(logger.WriteLocalLogFile(), 1);
  EXPECT_EQ(LogFiles(folder_).size(), 1u);
}

TEST_F(AuditLoggerTest, ResendKeepsWhatItCannotSendAndMovesRecordsOfUnknownServers) {
  const std::u16string silent = kKnownButSilent;
  const std::u16string unknown = kUnknown;
  // Records for the unknown server leave the file for the logger's memory. Those for the known
  // server that cannot be reached stay in the file, since sending them failed.
  struct Case {
    const char* name;
    std::u16string items;
    bool deleted;
    std::u16string rest;   // the file's items afterwards
    int32_t movedToMemory;
  };
  // In the last case a and c stay, in their order and with c's 3 copies intact, while b moves to
  // memory. A file left without items is deleted, and so is one that had none to begin with.
  const std::vector<Case> cases = {
      {"no items", u"", true, u"", 0},
      {"all leave", Item(u"a", unknown, u"2024-01-02 03:04:05") + Item(u"b", unknown, u"2024-01-02 03:04:06"), true,
       u"", 2},
      {"some stay in order",
       Item(u"a", silent, u"2024-01-02 03:04:05") + Item(u"b", unknown, u"2024-01-02 03:04:06") +
           Item(u"c", silent, u"2024-01-02 03:04:07", 3),
       false, Item(u"a", silent, u"2024-01-02 03:04:05") + Item(u"c", silent, u"2024-01-02 03:04:07", 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuditLogger logger;
    const std::string path = folder_ + "/Quelt_RMS_LOG_case.xml";
    WriteLogText(path, LogDocument(c.items));
    // The result is true even when records stay behind: it tells that the file could be read and
    // handled, not that all of it was sent.
    EXPECT_TRUE(logger.ResendLogFile(qw::NativePathToWin(path).c_str()));
    EXPECT_EQ(fs::exists(path), !c.deleted);
    if (!c.deleted) {
      EXPECT_EQ(qw::WideToUtf8(FileText(path)), qw::WideToUtf8(LogDocument(c.rest)));
    }
    EXPECT_EQ(logger.GetPendingItemCount(), c.movedToMemory);
    // Moved records keep the time they happened at.
    if (c.movedToMemory) {
      ASSERT_EQ(logger.WriteLocalLogFile(), 1);
      const std::string flushed = qw::WideToUtf8(FileText(Native(logger.GetLogFilePath())));
      // Both cases that move records include b with this time. A new stamp at the move would
      // replace the time of the event with the time of the resend.
      EXPECT_NE(flushed.find("DateTime=\"2024-01-02 03:04:06\""), std::string::npos) << flushed;
    }
    // Removes the kept and the flushed files, so that the next case starts with an empty folder.
    for (const auto& name : LogFiles(folder_)) fs::remove(folder_ + "/" + name);
  }
}

TEST_F(AuditLoggerTest, ResendLeavesFilesItCannotReadUnchanged) {
  // The explicit lengths 6 and 10 are needed because the texts contain zero bytes, at which a
  // plain literal would end. The last one is well-formed XML, <B/>, and fails for its missing Log
  // element alone.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"empty", ""},
      {"one byte", "\xFF"},
      {"not XML", std::string("\xFF\xFE<\0B\0", 6)},
      {"no Log", std::string("\xFF\xFE<\0B\0/\0>\0", 10)},
  };
  AuditLogger logger;
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    const std::string path = folder_ + "/bad.xml";
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(logger.ResendLogFile(qw::NativePathToWin(path).c_str()));
    // A refused file must stay as it was, byte for byte: rewriting or deleting it could destroy
    // records that cannot be read at the moment.
    EXPECT_EQ(ReadBytes(path), bytes);
  }
  EXPECT_FALSE(logger.ResendLogFile(qw::NativePathToWin(folder_ + "/missing.xml").c_str()));
}

TEST_F(AuditLoggerTest, ItemWithoutCopiesOrStampIsReadAsZeroAndStampedWhenKept) {
  AuditLogger logger;
  const std::string path = folder_ + "/Quelt_RMS_LOG_sparse.xml";
  // Leaves out DateTime and Copies. The unknown server sends the record to memory, and the flush
  // then shows which values were filled in.
  WriteLogText(path, LogDocument(u"<Item User=\"a\" Action=\"Opened\" URL=\"" + std::u16string(kUnknown) + u"\"/>"));
  EXPECT_TRUE(logger.ResendLogFile(qw::NativePathToWin(path).c_str()));
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(logger.WriteLocalLogFile(), 1);
  const std::string text = qw::WideToUtf8(FileText(Native(logger.GetLogFilePath())));
  const size_t stamp = text.find("DateTime=\"");
  ASSERT_NE(stamp, std::string::npos) << text;
  EXPECT_TRUE(IsStamp(text.substr(stamp + 10, 20))) << text;
  EXPECT_NE(text.find("Copies=\"0\""), std::string::npos) << text;
}

TEST_F(AuditLoggerTest, ListingTakesXmlFilesOfTheFolderInAnyCase) {
  fs::create_directories(folder_ + "/nested");
  // Of these, the two direct .xml files count, in either letter case. The others fail on a
  // different last extension or on lying in a subfolder, and folder.xml below fails as a
  // directory.
  for (const char* name : {"a.xml", "B.XML", "c.xml.bak", "d.txt", "nested/e.xml"})
    std::ofstream(folder_ + "/" + name).put('x');
  fs::create_directories(folder_ + "/folder.xml");
  std::vector<std::u16string> paths;
  AuditLogger::FindFilesByExtension(qw::NativePathToWin(folder_) + u"\\", paths);
  std::vector<std::string> names;
  // Cuts each full path after its last backslash, leaving the bare name.
  for (const auto& p : paths) names.push_back(qw::WideToUtf8(p.substr(p.rfind(u'\\') + 1)));
  std::sort(names.begin(), names.end());
  // Upper-case letters sort before lower-case ones, so B.XML comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"B.XML", "a.xml"}));
  // The extension is returned without its dot and in its original letter case, so the comparison
  // with xml has to ignore case.
  EXPECT_EQ(AuditLogger::GetFileExtension(u"C:\\x\\Quelt_RMS_LOG_{A}.Xml"), u"Xml");
}

// The logger is held by pointer so that the test can destroy it at a chosen moment and look at the
// folder afterwards.
TEST_F(AuditLoggerTest, ResendThreadRunsOnceAndTheDestructorFlushes) {
  auto logger = std::make_unique<AuditLogger>();
  WriteLogText(folder_ + "/one.xml", LogDocument(Item(u"a", kUnknown, u"2024-01-02 03:04:05")));
  WriteLogText(folder_ + "/two.XML", LogDocument(Item(u"b", kUnknown, u"2024-01-02 03:04:06")));
  logger->StartResendThread();
  // Without this wait the checks below would run against the thread; once it has ended, both files
  // are gone and their two records are in memory.
  ASSERT_TRUE(logger->WaitForResendThread(kPatience));
  EXPECT_TRUE(LogFiles(folder_).empty());
  EXPECT_EQ(logger->GetPendingItemCount(), 2);

  // A second start, after the first run ended, starts nothing.
  WriteLogText(folder_ + "/three.xml", LogDocument(Item(u"c", kUnknown, u"2024-01-02 03:04:07")));
  logger->StartResendThread();
  ASSERT_TRUE(logger->WaitForResendThread(kPatience));
  // The third file would have been emptied and deleted by a second run, so its presence shows that
  // the resend happens once per logger.
  EXPECT_EQ(LogFiles(folder_), std::vector<std::string>{"three.xml"});

  logger.reset();
  const auto files = LogFiles(folder_);
  // The two files are three.xml, still untouched, and one new log file that holds both moved
  // records.
  ASSERT_EQ(files.size(), 2u) << "the destructor wrote the two moved records";
}

TEST_F(AuditLoggerTest, FirstAnswerOfAProbeIsNeededToKnowAServer) {
  // Without an answer (no service there) nothing is posted or added.
  const std::u16string address = u"http://127.0.0.1:1/audit-probe/qxrmsext/qxrmsextservice.asmx";
  EXPECT_EQ(TestLogServer(address.c_str()), 0);
  EXPECT_FALSE(theApp.IsKnownLogServer(address.c_str()));
  EXPECT_EQ(TestLogServer(nullptr), 0);
  // The entry is handed over to the thread procedure, which is called directly here and not on a
  // thread of its own; the test does not delete it.
  auto* entry = new UsageLogEntry;
  entry->serviceUrl = address;
  EXPECT_EQ(LogServerProbeThreadProc(entry), 0u);
  EXPECT_FALSE(theApp.IsKnownLogServer(address.c_str()));
}

TEST_F(AuditLoggerTest, PostsAWindowRefusesAreLostWithoutLeaking) {
  HWND window = CreateWindowExW(0, u"QueltTestView", kMessageWindowName, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
  ASSERT_NE(window, nullptr);
  int posted = 0;
  while (PostMessageW(window, kFlushUsageLogMessage, 0, 0)) ++posted;
  // The queue must really be full before the next post, otherwise that post would be accepted and
  // the refusal would not be tested.
  ASSERT_EQ(posted, QW_POSTED_MESSAGE_LIMIT);
  // The refused post's text is freed by the sender (a leak checker sees it).
  PostServiceError(-1, u"refused by a full queue");
  MSG msg;
  int drained = 0;
  while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
    // The queue holds the flush messages alone, and their number is unchanged, so the refused
    // message has not slipped in.
    EXPECT_EQ(msg.message, kFlushUsageLogMessage);
    ++drained;
  }
  EXPECT_EQ(drained, posted);
  // The window bears the name kMessageWindowName and would otherwise outlive the test.
  DestroyWindow(window);
}

}  // namespace
