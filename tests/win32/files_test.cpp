/*
 * Exercises Win32 file calls such as CreateFileW, MoveFileExW and FindFirstFileW, and compares
 * their results, last-error codes and effects on disk with expected ones. The Files fixture gives
 * a test one scratch folder under two spellings: the native path seeds and inspects files through
 * standard streams, while the wide backslash path goes to the calls being tested, so an effect can
 * be confirmed by a second route. Two table-driven suites derive from the fixture to cover
 * creation dispositions and sharing. GetLastError has to be read straight after the call it
 * describes, and handles must be closed before TearDown compares counts.
 */
#include "win32/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StateDir.h"
#include "win32/diagnostics.h"
#include "win32/paths.h"
#include "win32/settings.h"
#include "win32/text.h"

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Each test works in a fresh folder and must close every handle it opens.
class Files : public ::testing::Test {
 protected:
  // The folder is named after suite and test, which keeps tests apart. The handle count is taken
  // as a baseline, so handles already open in the process are not blamed on this test.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    native_ = qtest::MakeScratchDir(std::string(info->test_suite_name()) + "." + info->name());
    folder_ = qw::NativePathToWin(native_);
    handles_ = qw::OpenHandleCount();
  }
  // Equality works in both directions: a handle left open fails, and so would a refused
  // CloseHandle that still lowered the count.
  void TearDown() override { EXPECT_EQ(qw::OpenHandleCount(), handles_) << "handles leaked"; }

  // The name is appended as given, so nested names need backslashes here ("dir\\f.txt") but
  // forward slashes in the native helpers ("dir/f.txt").
  std::u16string Win(const std::string& name) const { return folder_ + u"\\" + qw::Utf8ToWide(name); }
  std::string NativeOf(const std::string& name) const { return native_ + "/" + name; }

  void WriteNative(const std::string& name, const std::string& content) const {
    // The temporary stream closes at the end of this statement, so the content is on file before a
    // test opens it through CreateFileW. Binary mode keeps byte counts exact.
    std::ofstream(NativeOf(name), std::ios::binary) << content;
  }
  // An empty file and a missing one both give an empty string. Use ExistsNative where the
  // difference matters.
  std::string ReadNative(const std::string& name) const {
    std::ifstream in(NativeOf(name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  bool ExistsNative(const std::string& name) const { return std::filesystem::exists(NativeOf(name)); }

  // The caller owns the returned handle. The flags argument also carries file attributes, as
  // CreatingWithReadOnlyAttribute uses it.
  HANDLE Open(const std::string& name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) const {
    return CreateFileW(Win(name).c_str(), access, share, nullptr, disposition, flags, nullptr);
  }

  std::string native_;
  std::u16string folder_;
  size_t handles_ = 0;
};

// Reads from the handle's current position, not from the start, and moves it to the end. Ten bytes
// arrive as 7, then 3, then a successful read of 0 that ends the loop. A failed read ends it too,
// and what was gathered so far is returned.
std::string ReadAll(HANDLE file) {
  std::string content;
  char buffer[7];  // small on purpose: several reads
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) content.append(buffer, got);
  return content;
}

// A call that reports success but writes fewer bytes counts as a failure here.
bool Write(HANDLE file, const std::string& text) {
  DWORD written = 0;
  return WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

// --- creation dispositions ---

struct DispositionCase {
  const char* name;
  DWORD disposition;
  // True puts a file containing "old" in place before the open.
  bool exists;
  bool succeeds;
  // Compared on success as well: CREATE_ALWAYS and OPEN_ALWAYS succeed on an existing file yet
  // report ERROR_ALREADY_EXISTS, which is how a caller learns that the file was there.
  DWORD lastError;
  const char* contentAfter;  // null: no file afterwards
};

class Dispositions : public Files, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Dispositions, BehaveAsOnWindows) {
  const auto& c = GetParam();
  if (c.exists) WriteNative("f.txt", "old");
  // A leftover value that no row expects. Rows with ERROR_SUCCESS therefore prove that the open
  // resets the last error instead of leaving it alone.
  SetLastError(12345);
  // Write access is needed for the TRUNCATE_EXISTING rows, since BadPathsAndArguments shows that
  // this disposition is refused with read access alone.
  HANDLE file = Open("f.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
  // Saved at once, because later calls, CloseHandle among them, may change the last error.
  const DWORD error = GetLastError();
  EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.succeeds);
  EXPECT_EQ(error, c.lastError);
  if (file != INVALID_HANDLE_VALUE) {
    EXPECT_TRUE(CloseHandle(file));
  }
  if (c.contentAfter) {
    EXPECT_EQ(ReadNative("f.txt"), c.contentAfter);
  } else {
    EXPECT_FALSE(ExistsNative("f.txt"));
  }
}

// Five dispositions, each against an existing and a missing file. The lambda turns the row name
// into the test name suffix, so names must be unique and free of spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Files, Dispositions,
    ::testing::Values(
        DispositionCase{"CreateNewOnExisting", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        DispositionCase{"CreateNewOnMissing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"CreateAlwaysOnExisting", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS, ""},
        DispositionCase{"CreateAlwaysOnMissing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"OpenExistingOnExisting", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        DispositionCase{"OpenExistingOnMissing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND, nullptr},
        DispositionCase{"OpenAlwaysOnExisting", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        DispositionCase{"OpenAlwaysOnMissing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"TruncateExistingOnExisting", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS, ""},
        DispositionCase{"TruncateExistingOnMissing", TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
                        nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Files, BadPathsAndArguments) {
  // The rows separate similar failures: a missing parent folder is ERROR_PATH_NOT_FOUND, opening a
  // folder as a file is ERROR_ACCESS_DENIED, and a new file name ending in a backslash is
  // ERROR_INVALID_NAME. In the last two rows f.txt does not exist, yet the error is
  // ERROR_INVALID_PARAMETER, so arguments are checked before the file is looked up.
  const struct {
    std::u16string path;
    DWORD access;
    DWORD disposition;
    DWORD error;
  } cases[] = {
      {Win("missing\\f.txt"), GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {Win("missing\\f.txt"), GENERIC_WRITE, CREATE_NEW, ERROR_PATH_NOT_FOUND},
      {u"D:\\not\\mapped.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {u"", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
      {folder_, GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {folder_ + u"\\", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {Win("f.txt\\"), GENERIC_WRITE, CREATE_NEW, ERROR_INVALID_NAME},
      {Win("f.txt"), GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
      {Win("f.txt"), GENERIC_READ, 0, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    HANDLE file = CreateFileW(c.path.c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
    EXPECT_EQ(file, INVALID_HANDLE_VALUE) << qw::WideToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << qw::WideToUtf8(c.path);
  }
  // Several rows name f.txt, and a refused call must not have created it on the way.
  EXPECT_FALSE(ExistsNative("f.txt"));
  EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// --- reading, writing, positions ---

TEST_F(Files, ReadWriteAndPositions) {
  HANDLE file = Open("data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Write(file, "hello world"));
  // Starts nonzero so that the check below proves the high half is really written for a small
  // file.
  DWORD high = 99;
  EXPECT_EQ(GetFileSize(file, &high), 11u);
  EXPECT_EQ(high, 0u);

  LARGE_INTEGER distance{}, position{};
  // Offset 6 skips "hello ", which leaves "world" for ReadAll.
  distance.QuadPart = 6;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_BEGIN));
  EXPECT_EQ(position.QuadPart, 6);
  EXPECT_EQ(ReadAll(file), "world");

  // At the end, a read succeeds with nothing.
  char byte;
  // Starts nonzero so that a read which leaves the count untouched is noticed.
  DWORD got = 99;
  EXPECT_TRUE(ReadFile(file, &byte, 1, &got, nullptr));
  EXPECT_EQ(got, 0u);

  // Counted from the end: 11 - 5 = 6, wherever the earlier reads left the position.
  distance.QuadPart = -5;
  ASSERT_TRUE(SetFilePointerEx(file, distance, &position, FILE_END));
  EXPECT_EQ(position.QuadPart, 6);
  // Cuts the file at the current position, so the seek to 6 just before decides the new size.
  ASSERT_TRUE(SetEndOfFile(file));
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(file, &size));
  EXPECT_EQ(size.QuadPart, 6);

  // The position is still 6, so moving by -7 would land on -1, before the start of the file.
  distance.QuadPart = -7;
  EXPECT_FALSE(SetFilePointerEx(file, distance, &position, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  // 7 is none of FILE_BEGIN, FILE_CURRENT and FILE_END.
  EXPECT_FALSE(SetFilePointerEx(file, distance, &position, 7));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  EXPECT_TRUE(FlushFileBuffers(file));
  EXPECT_TRUE(CloseHandle(file));
  // Read natively after the close: the first six bytes remain, trailing space included.
  EXPECT_EQ(ReadNative("data.bin"), "hello ");
}

TEST_F(Files, HandleAccessIsChecked) {
  WriteNative("f.txt", "content");
  // Both opens share everything, so the two handles can coexist and the refusals below come from
  // each handle's own access rights, not from sharing.
  HANDLE reader = Open("f.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  HANDLE writer = Open("f.txt", GENERIC_WRITE, kShareAll, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  char buffer[4];
  DWORD done = 99;
  EXPECT_FALSE(ReadFile(writer, buffer, sizeof(buffer), &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A refused read also sets the count to 0, so a caller that looks only at the count sees no
  // data.
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(WriteFile(reader, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(SetEndOfFile(reader));
  // Flushing needs write access, so it fails on the reading handle although nothing is pending.
  EXPECT_FALSE(FlushFileBuffers(reader));
  EXPECT_TRUE(CloseHandle(reader));
  EXPECT_TRUE(CloseHandle(writer));
  EXPECT_EQ(ReadNative("f.txt"), "content");
}

TEST_F(Files, ShortWriteIsAFailureWithTheSystemError) {
  // On Linux /dev/full opens normally and then fails each write with "no space left", which gives
  // a disk-full error without filling a disk. Reaching it this way relies on Z: standing for the
  // root of the native file system.
  HANDLE full = CreateFileW(u"Z:\\dev\\full", GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(full, INVALID_HANDLE_VALUE);
  DWORD written = 99;
  EXPECT_FALSE(WriteFile(full, "data", 4, &written, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(written, 0u);
  EXPECT_TRUE(CloseHandle(full));
}

TEST_F(Files, StaleAndForeignHandlesAreRejected) {
  HANDLE file = Open("f.txt", GENERIC_WRITE, 0, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(CloseHandle(file));
  // No other open comes between the two closes, so the old value cannot have been handed out again
  // and must be unknown by now.
  EXPECT_FALSE(CloseHandle(file));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  DWORD done;
  EXPECT_FALSE(WriteFile(file, "x", 1, &done, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  int local = 0;
  // A valid address that was never issued as a handle has to be refused like a stale one.
  EXPECT_FALSE(CloseHandle(&local));
  EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
  EXPECT_FALSE(CloseHandle(nullptr));
  // GetFileSize has no BOOL result, so failure shows as INVALID_FILE_SIZE together with the last
  // error. The null second argument means that the high half is not wanted.
  EXPECT_EQ(GetFileSize(nullptr, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(Files, EachHandleHasItsOwnPosition) {
  WriteNative("f.txt", "0123456789");
  HANDLE first = Open("f.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  HANDLE second = Open("f.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  LARGE_INTEGER distance{};
  distance.QuadPart = 5;
  // The new position is optional, so null is passed for it.
  ASSERT_TRUE(SetFilePointerEx(first, distance, nullptr, FILE_BEGIN));
  // The second handle still reads from 0 although the first stands at 5. The first is read
  // afterwards and still starts at "5", so the full read through the other handle did not move it.
  EXPECT_EQ(ReadAll(second), "0123456789");
  EXPECT_EQ(ReadAll(first), "56789");
  CloseHandle(first);
  CloseHandle(second);
}

TEST_F(Files, HandlesWorkFromManyThreads) {
  std::string content;
  // Gives 6890 digits and 2000 commas, 8890 bytes, so with full 7-byte reads a thread makes 1270
  // of them plus an empty one. That leaves plenty of room for threads to overlap.
  for (int i = 0; i < 2000; ++i) content += std::to_string(i) + ",";
  WriteNative("f.txt", content);
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes to its own element and the vector never
  // grows, so no lock is needed.
  std::vector<std::string> results(8);
  for (size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes it while threads are running.
    threads.emplace_back([this, t, &results] {
      HANDLE file = Open("f.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
      // Leaves the result empty, which the comparison in the main thread then reports.
      if (file == INVALID_HANDLE_VALUE) return;
      results[t] = ReadAll(file);
      CloseHandle(file);
    });
  }
  // Joining must come before the results are read, and before TearDown counts handles that the
  // threads may still hold.
  for (auto& thread : threads) thread.join();
  for (const auto& result : results) EXPECT_EQ(result, content);
}

// --- sharing ---

struct ShareCase {
  const char* name;
  // Two opens can coexist when each one's access is covered by the other's share mode. The check
  // runs both ways, so either side can be the cause of a refusal.
  DWORD firstAccess, firstShare, secondAccess, secondShare;
  bool secondOpens;
};

class Sharing : public Files, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(Sharing, EnforcedAcrossOpenHandles) {
  const auto& c = GetParam();
  WriteNative("f.txt", "data");
  HANDLE first = Open("f.txt", c.firstAccess, c.firstShare, OPEN_EXISTING);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  HANDLE second = Open("f.txt", c.secondAccess, c.secondShare, OPEN_EXISTING);
  EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.secondOpens);
  if (second == INVALID_HANDLE_VALUE) {
    // A refused row must fail for this reason, not merely fail.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  } else {
    CloseHandle(second);
  }
  CloseHandle(first);
  // Once the first handle is closed nothing stands in the way.
  second = Open("f.txt", c.secondAccess, c.secondShare, OPEN_EXISTING);
  EXPECT_NE(second, INVALID_HANDLE_VALUE);
  CloseHandle(second);
}

// Short names keep a table row on one line. Delete sharing is left out here and has its own test,
// DeleteAndMoveNeedDeleteSharing.
constexpr DWORD R = GENERIC_READ, W = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;

// In NewOpenDeniesExistingWriter the first handle would allow the new reader, but the reader
// shares only reading while a writer is already open, so it is refused. In the NoDataAccess rows
// one side asks for access 0, and then even share mode 0 on both sides causes no conflict.
INSTANTIATE_TEST_SUITE_P(Files, Sharing,
                         ::testing::Values(ShareCase{"ReadersSharingRead", R, SR, R, SR, true},
                                           ShareCase{"WriterDeniedByReadOnlySharer", R, SR, W, SR | SW, false},
                                           ShareCase{"NewOpenDeniesExistingWriter", W, SR | SW, R, SR, false},
                                           ShareCase{"ExclusiveFirst", R, 0, R, SR | SW, false},
                                           ShareCase{"ExclusiveSecond", R, SR | SW, R, 0, false},
                                           ShareCase{"WritersSharingAll", R | W, SR | SW, W, SR | SW, true},
                                           ShareCase{"NoDataAccessNeverConflicts", R, 0, 0, 0, true},
                                           ShareCase{"NoDataAccessFirst", 0, 0, R | W, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Files, SharingViolationNeverTruncates) {
  WriteNative("f.txt", "precious");
  HANDLE reader = Open("f.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  // Both dispositions empty an existing file, so the sharing check has to come before the
  // truncation. The DWORD casts give the list a single element type.
  for (DWORD disposition : {DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
    EXPECT_EQ(Open("f.txt", GENERIC_WRITE, kShareAll, disposition), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  CloseHandle(reader);
  EXPECT_EQ(ReadNative("f.txt"), "precious");
}

TEST_F(Files, DeleteAndMoveNeedDeleteSharing) {
  WriteNative("f.txt", "data");
  // Shares reading and writing but not deletion, which is what both DeleteFileW and MoveFileExW
  // need from handles already open.
  HANDLE file = Open("f.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(Win("f.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(Win("f.txt").c_str(), Win("g.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(file);
  // The refused calls must not have done half of the work, such as creating the new name.
  EXPECT_TRUE(ExistsNative("f.txt"));
  EXPECT_FALSE(ExistsNative("g.txt"));

  // Shared for delete: the name goes at once, the open handle still reads.
  file = Open("f.txt", GENERIC_READ, kShareAll, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(DeleteFileW(Win("f.txt").c_str()));
  EXPECT_FALSE(ExistsNative("f.txt"));
  // The content stays reachable through the open handle after the name is gone.
  EXPECT_EQ(ReadAll(file), "data");
  CloseHandle(file);
}

// --- read-only attribute ---

TEST_F(Files, ReadOnlyAttributeRefusesChanges) {
  WriteNative("ro.txt", "keep");
  WriteNative("other.txt", "other");
  const std::u16string ro = Win("ro.txt");
  // FILE_ATTRIBUTE_NORMAL stands for "no other attribute", so it is not combined with READONLY
  // below.
  EXPECT_EQ(GetFileAttributesW(ro.c_str()), FILE_ATTRIBUTE_NORMAL);
  ASSERT_TRUE(SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(ro.c_str()), FILE_ATTRIBUTE_READONLY);

  // CREATE_NEW is not in the list, since it cannot open a name that is already taken.
  for (DWORD disposition : {DWORD(OPEN_EXISTING), DWORD(OPEN_ALWAYS), DWORD(CREATE_ALWAYS), DWORD(TRUNCATE_EXISTING)}) {
    EXPECT_EQ(Open("ro.txt", GENERIC_WRITE, kShareAll, disposition), INVALID_HANDLE_VALUE) << disposition;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << disposition;
  }
  // Only read access is asked for, but CREATE_ALWAYS would empty the file, so it is refused all
  // the same.
  EXPECT_EQ(Open("ro.txt", GENERIC_READ, kShareAll, CREATE_ALWAYS), INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileW(ro.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // Here the attribute of the target counts: other.txt is writable, but ro.txt may not be replaced
  // or overwritten.
  EXPECT_FALSE(MoveFileExW(Win("other.txt").c_str(), ro.c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(CopyFileW(Win("other.txt").c_str(), ro.c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(ReadNative("ro.txt"), "keep");

  HANDLE reader = Open("ro.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ReadAll(reader), "keep");
  CloseHandle(reader);

  // A copy is read-only too; a read-only file can still be renamed.
  ASSERT_TRUE(CopyFileW(ro.c_str(), Win("copy.txt").c_str(), TRUE));
  EXPECT_EQ(GetFileAttributesW(Win("copy.txt").c_str()), FILE_ATTRIBUTE_READONLY);
  ASSERT_TRUE(MoveFileExW(ro.c_str(), Win("moved.txt").c_str(), 0));
  EXPECT_EQ(GetFileAttributesW(Win("moved.txt").c_str()), FILE_ATTRIBUTE_READONLY);

  // The attribute has to go first, because DeleteFileW refuses read-only files, as shown above.
  ASSERT_TRUE(SetFileAttributesW(Win("moved.txt").c_str(), FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileW(Win("moved.txt").c_str()));
  // Passing 0 clears the attribute just as FILE_ATTRIBUTE_NORMAL does.
  ASSERT_TRUE(SetFileAttributesW(Win("copy.txt").c_str(), 0));
  EXPECT_TRUE(DeleteFileW(Win("copy.txt").c_str()));
}

TEST_F(Files, CreatingWithReadOnlyAttribute) {
  HANDLE file = Open("new.txt", GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // The attribute binds later opens, not the handle that created the file. Without this exception
  // a read-only file could not be filled.
  EXPECT_TRUE(Write(file, "written through the creating handle"));
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(Win("new.txt").c_str()), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(Open("new.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  // Keeps the file from staying read-only in the scratch folder after the test.
  SetFileAttributesW(Win("new.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
}

TEST_F(Files, AttributesOfMissingAndFolders) {
  EXPECT_EQ(GetFileAttributesW(Win("missing").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A missing last part gives ERROR_FILE_NOT_FOUND, while a missing folder before it gives
  // ERROR_PATH_NOT_FOUND. Other tests here rely on the same distinction.
  EXPECT_EQ(GetFileAttributesW(Win("missing\\x").c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(SetFileAttributesW(Win("missing").c_str(), FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(GetFileAttributesW(folder_.c_str()), FILE_ATTRIBUTE_DIRECTORY);
}

// --- moving and copying ---

TEST_F(Files, MoveReplacesOnlyWhenAsked) {
  WriteNative("a.txt", "A");
  WriteNative("b.txt", "B");
  EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(), 0));
  // A move onto a taken name reports ERROR_ALREADY_EXISTS, whereas CopyFileW reports
  // ERROR_FILE_EXISTS in the same situation.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(ReadNative("a.txt"), "A");
  EXPECT_EQ(ReadNative("b.txt"), "B");

  EXPECT_TRUE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_FALSE(ExistsNative("a.txt"));
  EXPECT_EQ(ReadNative("b.txt"), "A");

  EXPECT_TRUE(MoveFileExW(Win("b.txt").c_str(), Win("c.txt").c_str(), 0));
  EXPECT_EQ(ReadNative("c.txt"), "A");

  EXPECT_FALSE(MoveFileExW(Win("missing.txt").c_str(), Win("d.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(MoveFileExW(Win("c.txt").c_str(), Win("nofolder\\d.txt").c_str(), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  // A folder moves too, and is never replaced by a file.
  ASSERT_TRUE(CreateDirectoryW(Win("dir").c_str(), nullptr));
  // Even the replace flag does not let a file take the place of a folder. c.txt is still there for
  // this, as the failed move before left it alone.
  EXPECT_FALSE(MoveFileExW(Win("c.txt").c_str(), Win("dir").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(MoveFileExW(Win("dir").c_str(), Win("dir2").c_str(), 0));
  EXPECT_TRUE(std::filesystem::is_directory(NativeOf("dir2")));
}

TEST_F(Files, ReplacingAFileInUseIsRefused) {
  WriteNative("a.txt", "A");
  WriteNative("b.txt", "B");
  HANDLE open = Open("b.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(open, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(MoveFileExW(Win("a.txt").c_str(), Win("b.txt").c_str(), MOVEFILE_REPLACE_EXISTING));
  // A target in use gives ERROR_ACCESS_DENIED, while a source in use gives ERROR_SHARING_VIOLATION
  // in DeleteAndMoveNeedDeleteSharing.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(open);
  EXPECT_EQ(ReadNative("b.txt"), "B");
}

TEST_F(Files, CopyFile) {
  std::string big(200000, 'x');
  // Each seventh byte gets a letter from its offset (0 is 'a', 7 is 'h', 28 wraps to 'c'), so
  // blocks lost or written in the wrong place are likely to show, which plain 'x' would hide.
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  WriteNative("src.bin", big);
  WriteNative("dst.bin", "existing");
  // TRUE as the last argument means fail if the target exists, and FALSE allows overwriting it.
  EXPECT_FALSE(CopyFileW(Win("src.bin").c_str(), Win("dst.bin").c_str(), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  EXPECT_EQ(ReadNative("dst.bin"), "existing");

  EXPECT_TRUE(CopyFileW(Win("src.bin").c_str(), Win("dst.bin").c_str(), FALSE));
  EXPECT_EQ(ReadNative("dst.bin"), big);
  // The copy keeps the source's write time instead of getting the time of the copying.
  EXPECT_EQ(std::filesystem::last_write_time(NativeOf("dst.bin")),
            std::filesystem::last_write_time(NativeOf("src.bin")));

  // Onto itself: refused, and the file keeps its content.
  EXPECT_FALSE(CopyFileW(Win("src.bin").c_str(), Win("src.bin").c_str(), FALSE));
  EXPECT_EQ(ReadNative("src.bin"), big);

  EXPECT_FALSE(CopyFileW(Win("missing").c_str(), Win("x").c_str(), FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // A copy without a source must not leave an empty target behind.
  EXPECT_FALSE(ExistsNative("x"));
}

// --- folders ---

TEST_F(Files, Folders) {
  const std::u16string dir = Win("dir");
  EXPECT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
  EXPECT_FALSE(CreateDirectoryW(dir.c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  // One level is created per call, so a missing parent is an error and is not filled in.
  EXPECT_FALSE(CreateDirectoryW(Win("no\\such").c_str(), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));

  WriteNative("dir/f.txt", "x");
  EXPECT_FALSE(RemoveDirectoryW(dir.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIR_NOT_EMPTY));
  // The path exists but is a file, so the error is ERROR_DIRECTORY. The opposite mix-up,
  // DeleteFileW on a folder, gives ERROR_ACCESS_DENIED.
  EXPECT_FALSE(RemoveDirectoryW(Win("dir\\f.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  EXPECT_FALSE(DeleteFileW(dir.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(DeleteFileW(Win("dir\\f.txt").c_str()));
  EXPECT_FALSE(DeleteFileW(Win("dir\\f.txt").c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(RemoveDirectoryW(dir.c_str()));
  EXPECT_FALSE(RemoveDirectoryW(dir.c_str()));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// --- exact find ---

TEST_F(Files, FindFirstFileMatchesOneExactName) {
  WriteNative("a.txt", "12345");
  WriteNative("b.txt", "");
  WIN32_FIND_DATAW data;
  // These look like patterns but are compared as plain names, so none matches a.txt. "A.TXT" fails
  // too, since case counts in this folder, unlike in CDriveFilesAreFoundWithoutCase. This loop
  // must run before the file named "*" is written below.
  for (const char* pattern : {"*", "*.txt", "?.txt", "a.tx?", "A.TXT"}) {
    EXPECT_EQ(FindFirstFileW(Win(pattern).c_str(), &data), INVALID_HANDLE_VALUE) << pattern;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND)) << pattern;
  }

  HANDLE find = FindFirstFileW(Win("a.txt").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(data.cFileName), u"a.txt");
  EXPECT_EQ(data.nFileSizeLow, 5u);
  EXPECT_EQ(data.nFileSizeHigh, 0u);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_NE(data.ftLastWriteTime.dwHighDateTime, 0u);
  // An exact name yields one entry, which FindFirstFileW has already delivered.
  EXPECT_FALSE(FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  // The refusal must also leave the find handle open, because FindClose succeeds on it next.
  EXPECT_FALSE(CloseHandle(find)) << "find handles close with FindClose";
  EXPECT_TRUE(FindClose(find));
  EXPECT_FALSE(FindClose(find));

  // "*" is an ordinary character.
  WriteNative("*", "star");
  find = FindFirstFileW(Win("*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(data.cFileName), u"*");
  EXPECT_EQ(data.nFileSizeLow, 4u);
  FindClose(find);
}

TEST_F(Files, FindFirstFileOfAllEntriesListsTheFolder) {
  std::filesystem::create_directories(NativeOf("list/sub"));
  WriteNative("list/b.txt", "12");
  WriteNative("list/a.pdf", "1");
  // The link points back to its own parent folder. The listing reports it as one entry and does
  // not follow it, so it cannot loop.
  std::filesystem::create_directory_symlink(NativeOf("list"), NativeOf("list/loop"));
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(Win("list\\*.*").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  std::vector<std::pair<std::u16string, DWORD>> entries;
  // FindFirstFileW has already filled in the first entry, so it is stored before FindNextFileW is
  // asked for another.
  do entries.emplace_back(data.cFileName, data.dwFileAttributes);
  while (FindNextFileW(find, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(find));
  // Stops the test here on a wrong count, since the checks below index into the vector.
  ASSERT_EQ(entries.size(), 6u);
  // The dot entries come first and the rest by name, although b.txt was created before a.pdf.
  // "*.*" also takes in names without a dot, such as loop and sub.
  const std::vector<std::u16string> names = {u".", u"..", u"a.pdf", u"b.txt", u"loop", u"sub"};
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(entries[i].first, names[i]);
  EXPECT_EQ(entries[2].second, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(entries[4].second, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT) << "a link to a folder";
  EXPECT_EQ(entries[5].second, FILE_ATTRIBUTE_DIRECTORY);
  // A folder that is not there, or a file, lists nothing.
  EXPECT_EQ(FindFirstFileW(Win("absent\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(FindFirstFileW(Win("list\\a.pdf\\*.*").c_str(), &data), INVALID_HANDLE_VALUE);
}

TEST_F(Files, FindFirstFileOfFoldersAndMissingPaths) {
  WIN32_FIND_DATAW data;
  ASSERT_TRUE(CreateDirectoryW(Win("sub").c_str(), nullptr));
  HANDLE find = FindFirstFileW(Win("sub").c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(std::u16string(data.cFileName), u"sub");
  FindClose(find);

  // A trailing backslash or a bare drive root leaves no last name to find, so both give
  // ERROR_FILE_NOT_FOUND.
  const struct {
    std::u16string path;
    DWORD error;
  } cases[] = {
      {Win("sub\\"), ERROR_FILE_NOT_FOUND},
      {u"C:\\", ERROR_FILE_NOT_FOUND},
      {Win("nothing"), ERROR_FILE_NOT_FOUND},
      {Win("nothing\\x"), ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindFirstFileW(c.path.c_str(), &data), INVALID_HANDLE_VALUE) << qw::WideToUtf8(c.path);
    EXPECT_EQ(GetLastError(), c.error) << qw::WideToUtf8(c.path);
  }
}

// --- the C: tree and temporary files ---

TEST_F(Files, CDriveFilesAreFoundWithoutCase) {
  // The name is appended directly below because this path ends in a backslash, which TempPath
  // asserts.
  const std::u16string temp = qw::TempFolder();
  HANDLE file = CreateFileW((temp + u"Mixed.TXT").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  // Folder and file name both differ in case from what was created, so the lookup has to ignore
  // case in each part of the path.
  const std::u16string other = qw::ToUpper(temp) + u"mixed.txt";
  EXPECT_EQ(CreateFileW(other.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(other.c_str(), &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // The find returns the spelling used at creation, not the one asked for.
  EXPECT_EQ(std::u16string(data.cFileName), u"Mixed.TXT");
  FindClose(find);
  // Deleting ignores case as well. It also clears the name, so CREATE_NEW above can succeed if the
  // temporary folder is used again.
  EXPECT_TRUE(DeleteFileW(other.c_str()));
}

TEST_F(Files, TempPath) {
  const std::u16string temp = qw::TempFolder();
  ASSERT_EQ(temp.back(), u'\\');
  EXPECT_NE(temp.find(u"\\AppData\\Local\\Temp\\"), std::u16string::npos);
  WCHAR buffer[MAX_PATH];
  // On success the result is the length without the terminator.
  EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), temp.size());
  EXPECT_EQ(std::u16string(buffer), temp);
  // A marker that shows whether the next call touches the buffer.
  buffer[0] = u'#';
  // A buffer of exactly the text's length has no room for the terminator, so nothing is written
  // and the result is the size needed, terminator included.
  EXPECT_EQ(GetTempPathW(static_cast<DWORD>(temp.size()), buffer), temp.size() + 1);
  EXPECT_EQ(buffer[0], u'#');
}

TEST_F(Files, TempFileNamesAreNewFiles) {
  std::set<std::u16string> names;
  for (int i = 0; i < 50; ++i) {
    WCHAR name[MAX_PATH];
    // The prefix is cut to its first three characters, "qlt". Number 0 asks the call to pick a
    // number and to create the file.
    const UINT number = GetTempFileNameW(folder_.c_str(), u"qltextra", 0, name);
    ASSERT_NE(number, 0u);
    const std::u16string text = name;
    EXPECT_EQ(text, folder_ + u"\\qlt" + qw::FormatWide(u"%X", number) + u".tmp");
    EXPECT_EQ(GetFileAttributesW(name), FILE_ATTRIBUTE_NORMAL) << "created";
    // Skips the folder and the backslash after it, leaving the bare file name for the native
    // check.
    EXPECT_EQ(std::filesystem::file_size(NativeOf(qw::WideToUtf8(text.substr(folder_.size() + 1)))), 0u);
    names.insert(text);
  }
  // A repeated name would make the set smaller than the number of calls.
  EXPECT_EQ(names.size(), 50u);
}

TEST_F(Files, TempFileNameWithGivenNumberOnlyNamesTheFile) {
  WCHAR name[MAX_PATH];
  // Only the low 16 bits of a given number count, so 0x12ABC becomes 0x2ABC. The folder's own
  // trailing backslash is not doubled, and with a nonzero number no file is created.
  EXPECT_EQ(GetTempFileNameW((folder_ + u"\\").c_str(), u"ab", 0x12ABCu, name), 0x2ABCu);
  EXPECT_EQ(std::u16string(name), folder_ + u"\\ab2ABC.tmp");
  EXPECT_FALSE(ExistsNative("ab2ABC.tmp"));
  // A null prefix is accepted and adds nothing, so the name is just the number in hex.
  EXPECT_EQ(GetTempFileNameW(folder_.c_str(), nullptr, 0x10, name), 0x10u);
  EXPECT_EQ(std::u16string(name), folder_ + u"\\10.tmp");

  EXPECT_EQ(GetTempFileNameW(Win("missing").c_str(), u"qlt", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
  // At 3 + MAX_PATH characters the folder alone is too long for the result. It does not exist
  // either, yet the error is ERROR_BUFFER_OVERFLOW and not ERROR_DIRECTORY, so the length is
  // judged first.
  const std::u16string deep = u"C:\\" + std::u16string(MAX_PATH, u'x');
  EXPECT_EQ(GetTempFileNameW(deep.c_str(), u"qlt", 0, name), 0u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BUFFER_OVERFLOW));
}

}  // namespace
