// The shell stand-in records what it is asked to open and runs nothing.
#include <gtest/gtest.h>

#include "win32/shell.h"

namespace {

// The request log is shared by the process, so it is emptied first; otherwise the count and
// indexes below would include requests from earlier tests.
TEST(ShellTest, OpenRequestsAreRecordedInOrderAndNothingIsRun) {
  qw::ClearShellOpenRequests();
  // ShellExecuteW reports success as a value above 32 in its HINSTANCE result, and failures as
  // small codes such as 2, file not found.
  EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, u"open", u"https://example.test/a?b=c&d", nullptr,
                                                      nullptr, SW_SHOWNORMAL)),
            32u);
  EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, nullptr, u"Z:\\bin\\sh", u"-c true", u"Z:\\tmp", 0)),
            32u);
  // Without a file there is nothing to open.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, u"open", nullptr, nullptr, nullptr, 1)), 2u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, u"open", u"", nullptr, nullptr, 1)), 2u);

  const auto requests = qw::ShellOpenRequests();
  // Four calls were made, but the two without a file leave no entry.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].verb, u"open");
  EXPECT_EQ(requests[0].file, u"https://example.test/a?b=c&d");
  EXPECT_EQ(requests[0].showCommand, SW_SHOWNORMAL);
  // A null verb is stored as an empty string.
  EXPECT_EQ(requests[1].verb, u"");
  EXPECT_EQ(requests[1].parameters, u"-c true");
  EXPECT_EQ(requests[1].directory, u"Z:\\tmp");
  EXPECT_EQ(qw::ShellOpenedUrls(), (std::vector<std::u16string>{u"https://example.test/a?b=c&d", u"Z:\\bin\\sh"}));

  qw::ClearShellOpenRequests();
  EXPECT_TRUE(qw::ShellOpenRequests().empty());
}

}  // namespace
