// The real extended-policy service program on a loopback address, for tests
// that drive the plug-in's client through the real transport against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

namespace itest {

class LiveService {
 public:
  // Starts the service on `stateDir`, listening on `bind` with a free port,
  // and waits for its "listening on" line; Started() is false when it ended
  // instead.
  explicit LiveService(const std::string& stateDir, const std::string& bind = "127.0.0.1");
  ~LiveService();
  LiveService(const LiveService&) = delete;
  LiveService& operator=(const LiveService&) = delete;

  // Whether it came up; stays true after Stop, so that Url() still names
  // the address where it was.
  bool Started() const { return port_ > 0; }
  const std::string& ReadyLine() const { return readyLine_; }
  // "http://ADDR:PORT/qxrmsext/qxrmsextservice.asmx", the address the
  // plug-in computes for a licensing server on that host.
  std::u16string Url() const;

  // SIGTERM, then waits; a service still busy in an injected delay after
  // a while is killed. Returns the exit status, -1 when it was killed.
  int Stop();
  // Ends it at once, for a service held in an injected delay.
  void Kill();
  // What the service wrote to standard error: one line per request.
  std::string Log() const;
  // Waits until the log holds `text` `times` times; false after `patience`.
  bool WaitForLog(const std::string& text, std::chrono::seconds patience, int times = 1) const;

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int port_ = 0;
  std::string bind_;
  std::string readyLine_;
  std::string logPath_;
};

}  // namespace itest
