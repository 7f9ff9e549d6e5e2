/*
 * Gives integration tests the address of a running service process and a way to wait, by polling
 * its standard error, until a request has been logged.
 */
#include "LiveService.h"

#include <thread>

#include "win32/text.h"

namespace itest {

std::u16string LiveService::Url() const {
  return qw::Utf8ToWide("http://" + process_.Bind() + ":" + std::to_string(process_.Port()) +
                        "/qxrmsext/qxrmsextservice.asmx");
}

bool LiveService::WaitForLog(const std::string& text, std::chrono::seconds patience, int times) const {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  const auto count = [&] {
    const std::string log = Log();
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    return found;
  };
  // The count comes before the deadline check, so the log is read at least once even with zero
  // patience; a `times` of 0 succeeds at once.
  while (count() < times) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace itest
