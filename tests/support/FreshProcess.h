// Tests that must not leave the RMS client in the test program run their
// body in a forked child, which starts from the parent's state.
#pragma once

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace qtest {

// The child's side: runs the body, reports its failures on the error output
// and exits with 1 when there were any.
[[noreturn]] inline void RunChild(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  int failures = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    ++failures;
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?", result.line_number(),
                 result.message());
  }
  std::fflush(stderr);
  std::_Exit(failures ? 1 : 0);
}

// Runs the body in a forked child; the test fails when the body did.
inline void InFreshProcess(const std::function<void()>& body) {
  EXPECT_EXIT(RunChild(body), ::testing::ExitedWithCode(0), "");
}

}  // namespace qtest
