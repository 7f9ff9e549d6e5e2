// Faults tests inject into the file functions (a file held by another
// program, a disk that fills up) and owner-only creation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "StateDir.h"
#include "win32/diagnostics.h"
#include "win32/files.h"
#include "win32/paths.h"
#include "win32/text.h"

namespace {

// Every open shares everything, so a sharing violation in these tests comes from an injected fault
// and not from another handle of the test.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Each test works in a scratch folder known by two names: a Windows path for the functions under
// test and a native path for preparing and checking files. The native helpers go round those
// functions, so an injected fault cannot disturb them.
class FileShim : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    native_ = qtest::MakeScratchDir(std::string(info->test_suite_name()) + "." + info->name());
    folder_ = qw::NativePathToWin(native_);
    // Taken as a baseline, so that handles open before the test do not count as leaks.
    handles_ = qw::OpenHandleCount();
  }
  void TearDown() override {
    // Faults stay in force until they are cleared and would otherwise reach the next test.
    qw::ClearFileFaults();
    EXPECT_EQ(qw::OpenHandleCount(), handles_) << "handles leaked";
  }

  std::u16string Win(const std::string& name) const { return folder_ + u"\\" + qw::Utf8ToWide(name); }
  std::string NativeOf(const std::string& name) const { return native_ + "/" + name; }
  // The stream is a temporary and closes at the end of the statement, so the content is in the
  // file when this returns.
  void WriteNative(const std::string& name, const std::string& content) const {
    std::ofstream(NativeOf(name), std::ios::binary) << content;
  }
  // A file that cannot be opened reads as an empty string, with no failure of its own.
  std::string ReadNative(const std::string& name) const {
    std::ifstream in(NativeOf(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Only the nine permission bits, for comparison with octal modes such as 0600.
  mode_t ModeOf(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat(NativeOf(name).c_str(), &st), 0) << name;
    return st.st_mode & 0777;
  }
  HANDLE Open(const std::string& name, DWORD access, DWORD disposition, DWORD flags = 0) const {
    return CreateFileW(Win(name).c_str(), access, kShareAll, nullptr, disposition, flags, nullptr);
  }

  std::string native_;
  std::u16string folder_;
  size_t handles_ = 0;
};

// Writes `text` in one call; the count actually written and the error.
struct WriteResult {
  BOOL ok;
  DWORD written;
  DWORD error;
};
WriteResult WriteText(HANDLE file, const std::string& text) {
  // Starts at a count no test expects, so a call that leaves it untouched shows up. The last error
  // is reset for the same reason.
  DWORD written = 12345;
  SetLastError(ERROR_SUCCESS);
  const BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  return {ok, written, GetLastError()};
}

// --- a file another program holds open ---

TEST_F(FileShim, HeldFileRefusesEveryOpenDeleteAndMoveUntilCleared) {
  WriteNative("held.pdf", "original");
  WriteNative("other.pdf", "other");
  const std::u16string held = Win("held.pdf");
  qw::SetHeldByOtherProgram(held, true);

  for (DWORD access : {GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE, DWORD{0}}) {
    for (DWORD disposition : {DWORD(CREATE_NEW), DWORD(CREATE_ALWAYS), DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS),
                              DWORD(TRUNCATE_EXISTING)}) {
      // Truncating requires write access, so these pairs would fail for a reason of their own. Of
      // the 20 combinations, 18 remain.
      if (disposition == TRUNCATE_EXISTING && !(access & GENERIC_WRITE)) continue;
      EXPECT_EQ(CreateFileW(held.c_str(), access, kShareAll, nullptr, disposition, 0, nullptr), INVALID_HANDLE_VALUE)
          << access << " " << disposition;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << access << " " << disposition;
    }
  }
  EXPECT_FALSE(DeleteFileW(held.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(held.c_str(), Win("moved.pdf").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  // As the target of a replacing move the held file gives access denied, while as the source it
  // gives a sharing violation.
  EXPECT_FALSE(MoveFileExW(Win("other.pdf").c_str(), held.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileW(held.c_str(), Win("copy.pdf").c_str(), FALSE));
  EXPECT_FALSE(CopyFileW(Win("other.pdf").c_str(), held.c_str(), FALSE));
  // CREATE_ALWAYS, TRUNCATE_EXISTING and the copy onto the file were all refused before they could
  // empty it.
  EXPECT_EQ(ReadNative("held.pdf"), "original");
  EXPECT_FALSE(std::filesystem::exists(NativeOf("copy.pdf")));

  // The same file under another spelling of its path is the same file; a
  // file beside it is not held.
  EXPECT_EQ(CreateFileW((folder_ + u"\\sub\\..\\held.pdf").c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                        0, nullptr),
            INVALID_HANDLE_VALUE);
  HANDLE other = Open("other.pdf", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);

  // Released by the other program, then by clearing every fault.
  qw::SetHeldByOtherProgram(held, false);
  HANDLE file = Open("held.pdf", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Held once more, so that clearing the faults has something to lift.
  qw::SetHeldByOtherProgram(held, true);
  qw::ClearFileFaults();
  EXPECT_TRUE(MoveFileExW(held.c_str(), Win("moved.pdf").c_str(), 0));
  EXPECT_EQ(ReadNative("moved.pdf"), "original");
}

// --- injected write failures ---

TEST_F(FileShim, WriteFailsWithDiskFullOnceTheLimitIsReached) {
  // The limit goes by path and is set before the file exists; creating the file is not affected,
  // only writing to it.
  qw::InjectWriteFailure(Win("limited.bin"), 10);
  HANDLE limited = Open("limited.bin", GENERIC_WRITE, CREATE_NEW);
  HANDLE free = Open("free.bin", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(limited, INVALID_HANDLE_VALUE);
  ASSERT_NE(free, INVALID_HANDLE_VALUE);

  struct Step {
    const char* text;
    BOOL ok;
    DWORD written;
  };
  // Up to the limit every write succeeds; the write that crosses it writes
  // what fits and fails; later writes write nothing.
  const Step steps[] = {{"abcd", TRUE, 4}, {"efgh", TRUE, 4}, {"ijkl", FALSE, 2}, {"mn", FALSE, 0}, {"", TRUE, 0}};
  // Two writes use 8 of the 10 bytes, so "ijkl" gets "ij" in and fails with a count of 2. Nothing
  // is left for "mn". An empty write crosses no limit and succeeds even then.
  for (const Step& step : steps) {
    const WriteResult result = WriteText(limited, step.text);
    EXPECT_EQ(result.ok, step.ok) << step.text;
    EXPECT_EQ(result.written, step.written) << step.text;
    if (!step.ok) {
      EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_DISK_FULL)) << step.text;
    }
  }
  EXPECT_TRUE(WriteText(free, std::string(64, 'x')).ok) << "another path is not limited";
  CloseHandle(limited);
  CloseHandle(free);
  // The part of the failed write that fitted stays in the file.
  EXPECT_EQ(ReadNative("limited.bin"), "abcdefghij");

  // The count is per handle: a new handle on the path may write 10 bytes again.
  HANDLE again = Open("limited.bin", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(again, INVALID_HANDLE_VALUE);
  // The file is opened without truncation, so these ten bytes replace the old ones in place and
  // use up the new handle's limit.
  EXPECT_TRUE(WriteText(again, "0123456789").ok);
  EXPECT_FALSE(WriteText(again, "!").ok);
  // Cleared, the same handle writes on.
  qw::ClearFileFaults();
  EXPECT_TRUE(WriteText(again, "more").ok);
  CloseHandle(again);
  // The refused "!" did not move the file position, so "more" follows directly after the ten
  // digits.
  EXPECT_EQ(ReadNative("limited.bin"), "0123456789more");
}

TEST_F(FileShim, WriteFailureForAnyPathAndTheSmallestLimitWins) {
  // Opened before the faults are set, to show that the limit is looked up when writing and not
  // when opening.
  HANDLE opened = Open("opened-before.bin", GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(opened, INVALID_HANDLE_VALUE);
  qw::InjectWriteFailure(u"", 3);
  qw::InjectWriteFailure(Win("opened-before.bin"), 100);
  // A handle opened before the fault is injected fails as well.
  EXPECT_EQ(WriteText(opened, "abcdef").written, 3u);
  HANDLE fresh = Open("fresh.bin", GENERIC_WRITE, CREATE_ALWAYS);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  // No limit names this file, so the one of 3 for any path must be what stops it.
  const WriteResult result = WriteText(fresh, "abcdef");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, static_cast<DWORD>(ERROR_DISK_FULL));
  // A copy writes through the same function and leaves no partial file.
  std::ofstream(NativeOf("source.bin"), std::ios::binary) << "a longer source";
  EXPECT_FALSE(CopyFileW(Win("source.bin").c_str(), Win("copy.bin").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_FALSE(std::filesystem::exists(NativeOf("copy.bin")));
  CloseHandle(opened);
  CloseHandle(fresh);
  qw::ClearFileFaults();
  // TRUE forbids replacing an existing file, so this success also shows that the failed copy left
  // nothing behind.
  EXPECT_TRUE(CopyFileW(Win("source.bin").c_str(), Win("copy.bin").c_str(), TRUE));
  EXPECT_EQ(ReadNative("copy.bin"), "a longer source");
}

// --- attributes ---

TEST_F(FileShim, ReadFailsWithAReadFaultOnceTheLimitIsReachedButTheEndOfFileDoesNot) {
  WriteNative("limited.bin", "abcdefghijklmnop");
  WriteNative("short.bin", "abc");
  qw::InjectReadFailure(Win("limited.bin"), 10);
  qw::InjectReadFailure(Win("short.bin"), 10);
  HANDLE limited = Open("limited.bin", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(limited, INVALID_HANDLE_VALUE);
  struct Step {
    DWORD wanted;
    BOOL ok;
    std::string got;
  };
  // Up to the limit every read succeeds; the read that crosses it reads
  // what lies under it and fails; later reads read nothing.
  for (const Step& step : {Step{4, TRUE, "abcd"}, Step{4, TRUE, "efgh"}, Step{4, FALSE, "ij"}, Step{2, FALSE, ""}}) {
    // The limit is 10: two reads take 8 bytes, the third asks for 4, gets "ij" and fails, and the
    // fourth gets nothing. A failing read still reports and delivers the bytes below the limit.
    char buffer[8] = {};
    DWORD read = 99;
    SetLastError(0);
    EXPECT_EQ(ReadFile(limited, buffer, step.wanted, &read, nullptr), step.ok) << step.got;
    EXPECT_EQ(std::string(buffer, read), step.got);
    if (!step.ok) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_READ_FAULT));
    }
  }
  CloseHandle(limited);
  // A file that ends first reads to its end as ever.
  HANDLE small = Open("short.bin", GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(small, INVALID_HANDLE_VALUE);
  char buffer[16] = {};
  DWORD read = 0;
  // Asks for 16 bytes and gets 3 with success: the file ends before the limit of 10, and reaching
  // the end is no fault.
  EXPECT_TRUE(ReadFile(small, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 3u);
  CloseHandle(small);
  qw::ClearFileFaults();
  HANDLE again = Open("limited.bin", GENERIC_READ, OPEN_EXISTING);
  EXPECT_TRUE(ReadFile(again, buffer, sizeof buffer, &read, nullptr));
  // All 16 bytes in one read, past the former limit.
  EXPECT_EQ(read, 16u) << "cleared";
  CloseHandle(again);
}

TEST_F(FileShim, ReadOnlyAttributeRoundTripsAndNormalClearsIt) {
  WriteNative("doc.ppdf", "protected");
  const std::u16string path = Win("doc.ppdf");
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);
  // Read-only gives access denied for opening to write and for deleting, not the sharing violation
  // of a held file.
  EXPECT_EQ(Open("doc.ppdf", GENERIC_WRITE, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL));
  // FILE_ATTRIBUTE_NORMAL stands alone, so getting it back shows that the archive attribute went
  // together with read-only.
  EXPECT_EQ(GetFileAttributesW(path.c_str()), FILE_ATTRIBUTE_NORMAL);
  HANDLE file = Open("doc.ppdf", GENERIC_WRITE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_TRUE(DeleteFileW(path.c_str()));
}

// --- owner-only creation ---

TEST_F(FileShim, TemporaryAttributeCreatesOwnerOnlyFiles) {
  // Fixed for the test, so that an ordinary file gets 0666 less 022, which is 0644, whatever mask
  // the test was started with. The old mask is put back at the end.
  const mode_t mask = ::umask(022);
  // One way to open a file and the mode it must have afterwards; `existsBefore` says whether a
  // file with mode 0644 is already there.
  struct Case {
    const char* name;
    DWORD disposition;
    bool existsBefore;
    DWORD flags;
    mode_t mode;
  };
  const Case cases[] = {
      {"new.tmp", CREATE_NEW, false, FILE_ATTRIBUTE_TEMPORARY, 0600},
      {"always-new.tmp", CREATE_ALWAYS, false, FILE_ATTRIBUTE_TEMPORARY, 0600},
      {"open-always-new.tmp", OPEN_ALWAYS, false, FILE_ATTRIBUTE_TEMPORARY, 0600},
      // Replacing a file's content makes it owner-only before anything is written.
      {"replaced.tmp", CREATE_ALWAYS, true, FILE_ATTRIBUTE_TEMPORARY, 0600},
      // An existing file only opened keeps its mode.
      {"opened.tmp", OPEN_EXISTING, true, FILE_ATTRIBUTE_TEMPORARY, 0644},
      {"plain.pdf", CREATE_NEW, false, 0, 0644},
      {"plain-normal.pdf", CREATE_ALWAYS, false, FILE_ATTRIBUTE_NORMAL, 0644},
  };
  for (const Case& c : cases) {
    if (c.existsBefore) {
      WriteNative(c.name, "old");
      ::chmod(NativeOf(c.name).c_str(), 0644);
    }
    // Opened for reading and writing in each case, so the mode can only differ through the
    // disposition, the flags and whether the file existed.
    HANDLE file = Open(c.name, GENERIC_READ | GENERIC_WRITE, c.disposition, c.flags);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.name;
    EXPECT_TRUE(WriteText(file, "plain content").ok) << c.name;
    CloseHandle(file);
    // Read after writing and closing, so it is the mode the finished file keeps.
    EXPECT_EQ(ModeOf(c.name), c.mode) << c.name;
  }
  // A copy of an owner-only file is owner-only too, even over an existing file.
  ASSERT_TRUE(CopyFileW(Win("new.tmp").c_str(), Win("copy.tmp").c_str(), TRUE));
  EXPECT_EQ(ModeOf("copy.tmp"), 0600u);
  // FALSE allows replacing: plain.pdf had 0644 from the table above and takes 0600 from the source
  // along with its content.
  ASSERT_TRUE(CopyFileW(Win("new.tmp").c_str(), Win("plain.pdf").c_str(), FALSE));
  EXPECT_EQ(ModeOf("plain.pdf"), 0600u);
  EXPECT_EQ(ReadNative("plain.pdf"), "plain content");
  ASSERT_TRUE(CopyFileW(Win("plain-normal.pdf").c_str(), Win("copy.pdf").c_str(), TRUE));
  // The counterpart: a copy of an ordinary file stays at 0644, so the narrower mode follows the
  // source and is not given to every copy.
  EXPECT_EQ(ModeOf("copy.pdf"), 0644u);
  ::umask(mask);
}

}  // namespace
