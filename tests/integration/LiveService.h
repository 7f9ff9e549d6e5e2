// The real extended-policy service program on a loopback address, for tests
// that drive the plug-in's client through the real transport against it.
#pragma once

#include <chrono>
#include <string>

#include "ExtServiceTestSupport.h"

namespace itest {

class LiveService {
 public:
  // Starts the service on `stateDir`, listening on `bind` with a free port,
  // and waits for its "listening on" line; Started() is false when it ended
  // instead.
  explicit LiveService(const std::string& stateDir, const std::string& bind = "127.0.0.1")
      : process_(stateDir, {}, bind) {}

  // Whether it came up; stays true after Stop, so that Url() still names
  // the address where it was.
  bool Started() const { return process_.Started(); }
  const std::string& ReadyLine() const { return process_.ReadyLine(); }
  // "http://ADDR:PORT/qxrmsext/qxrmsextservice.asmx", the address the
  // plug-in computes for a licensing server on that host.
  std::u16string Url() const;

  int Stop() { return process_.Stop(); }
  void Kill() { process_.Kill(); }
  // What the service wrote to standard error: one line per request.
  std::string Log() const { return process_.Stderr(); }
  // Waits until the log holds `text` `times` times; false after `patience`.
  bool WaitForLog(const std::string& text, std::chrono::seconds patience, int times = 1) const;

 private:
  exttest::ServiceProcess process_;
};

}  // namespace itest
