#include "win32/shell.h"

#include <mutex>

namespace {

struct ShellLog {
  std::mutex mu;
  std::vector<qw::ShellOpenRequest> requests;
};

ShellLog& Log() {
  static auto* log = new ShellLog;
  return *log;
}

std::u16string Text(LPCWSTR text) { return text ? std::u16string(text) : std::u16string(); }

}  // namespace

extern "C" HINSTANCE ShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                                   INT showCommand) {
  if (!file || !*file) return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(2));
  ShellLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.requests.push_back({Text(verb), Text(file), Text(parameters), Text(directory), showCommand});
  return reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(42));
}

namespace qw {

std::vector<ShellOpenRequest> ShellOpenRequests() {
  ShellLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  return log.requests;
}

std::vector<std::u16string> ShellOpenedUrls() {
  std::vector<std::u16string> files;
  for (const auto& request : ShellOpenRequests()) files.push_back(request.file);
  return files;
}

void ClearShellOpenRequests() {
  ShellLog& log = Log();
  std::lock_guard<std::mutex> lock(log.mu);
  log.requests.clear();
}

}  // namespace qw
