// Global memory as the clipboard, data objects and drags hand it around:
// movable blocks are reached only through a lock, fixed ones are their own
// address, and a dead handle is refused, not read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "win32/clipboard.h"
#include "win32/com.h"
#include "win32/dragdrop.h"
#include "win32/files.h"

namespace {

TEST(GlobalMemory, AMovableBlockIsReachedOnlyThroughItsLocks) {
  // GHND joins GMEM_MOVEABLE and GMEM_ZEROINIT, so the handle must be locked to get an address and
  // the bytes start as zero.
  HGLOBAL block = GlobalAlloc(GHND, 6);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(GlobalSize(block), 6u);
  auto* bytes = static_cast<char*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(static_cast<void*>(bytes), block) << "a movable handle is not its bytes";
  EXPECT_EQ(std::string(bytes, 6), std::string(6, '\0')) << "GHND zeroes";
  std::memcpy(bytes, "hello", 6);
  EXPECT_EQ(GlobalLock(block), bytes) << "a second lock, the same bytes";
  // Locks are counted. GlobalUnlock returns TRUE while one is left, and FALSE both when the last
  // goes and when there was none; only the last error tells those two apart.
  EXPECT_TRUE(GlobalUnlock(block)) << "one lock remains";
  EXPECT_FALSE(GlobalUnlock(block)) << "the last lock went";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_FALSE(GlobalUnlock(block)) << "not locked";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED));
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(block)), "hello");
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), nullptr);

  // Freed: every call refuses it.
  EXPECT_EQ(GlobalLock(block), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(GlobalSize(block), 0u);
  EXPECT_EQ(GlobalFree(block), block) << "a second free fails";
}

TEST(GlobalMemory, AFixedBlockIsItsOwnAddress) {
  HGLOBAL block = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, 4);
  ASSERT_NE(block, nullptr);
  // Locking a fixed block changes no count, so the matching unlock has nothing to release and
  // returns FALSE.
  EXPECT_EQ(GlobalLock(block), block);
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GlobalSize(block), 4u);
  int stack = 0;
  EXPECT_EQ(GlobalLock(&stack), nullptr) << "an address that is no block";
  EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST(GlobalMemory, RegisteredFormatsIgnoreLetterCase) {
  const UINT format = RegisterClipboardFormatW(u"Quelt Test Format");
  // Registered formats start at 0xC000, which keeps them clear of the predefined ones such as
  // CF_TEXT.
  EXPECT_GE(format, 0xC000u);
  EXPECT_EQ(RegisterClipboardFormatW(u"QUELT TEST FORMAT"), format);
  EXPECT_NE(RegisterClipboardFormatW(u"Quelt Test Format 2"), format);
  EXPECT_EQ(RegisterClipboardFormatW(u""), 0u);
}

TEST(GlobalMemory, TheClipboardReadsMovableTextUpToTheBlocksEnd) {
  // Text without its terminating null in a movable block: read to the end, no further.
  HGLOBAL text = GlobalAlloc(GMEM_MOVEABLE, 3 * sizeof(char16_t));
  // Exactly 6 bytes for three characters, so only the size of the block can tell a reader where
  // the text ends.
  std::memcpy(GlobalLock(text), u"abc", 3 * sizeof(char16_t));
  GlobalUnlock(text);
  ASSERT_TRUE(OpenClipboard(nullptr));
  ASSERT_TRUE(EmptyClipboard());
  // On success the clipboard owns the block, so the test must not free it. The CF_TEXT handle it
  // gets back also stays the clipboard's.
  EXPECT_EQ(SetClipboardData(CF_UNICODETEXT, text), text);
  HANDLE bytes = GetClipboardData(CF_TEXT);
  ASSERT_NE(bytes, nullptr);
  EXPECT_STREQ(static_cast<const char*>(GlobalLock(bytes)), "abc");
  GlobalUnlock(bytes);
  // Unlocking here is a probe: it must fail as not locked, which shows that the conversion to
  // CF_TEXT released its own lock.
  EXPECT_FALSE(GlobalUnlock(text));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED)) << "the clipboard left no lock behind";
  EXPECT_TRUE(CloseClipboard());
}

TEST(GlobalMemory, FileDropDataIsReadThroughItsLock) {
  auto drop = qw::MakeFileDrop({u"C:\\a.pdf", u"C:\\folder"});
  HGLOBAL memory = drop->Get(CF_HDROP);
  ASSERT_NE(memory, nullptr);
  // Index 0xFFFFFFFF asks for the number of files instead of a path.
  EXPECT_EQ(DragQueryFileW(memory, 0xFFFFFFFFu, nullptr, 0), 2u);
  WCHAR path[16];
  EXPECT_EQ(DragQueryFileW(memory, 1, path, 16), 9u);
  EXPECT_EQ(std::u16string(path), u"C:\\folder");
  // A buffer of 4 holds three characters and the terminator, so the path is cut to "C:\\" and the
  // count leaves the terminator out.
  EXPECT_EQ(DragQueryFileW(memory, 1, path, 4), 3u) << "cut to the buffer";
  EXPECT_EQ(std::u16string(path), u"C:\\");
  EXPECT_FALSE(GlobalUnlock(memory));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_LOCKED)) << "no lock left behind";
  GlobalFree(memory);
  EXPECT_EQ(DragQueryFileW(memory, 0xFFFFFFFFu, nullptr, 0), 0u) << "freed";
}

}  // namespace
