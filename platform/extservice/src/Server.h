// The HTTP side: POST <service address>/<method> with a form field "request"
// holding the enveloped request; the answer is
//   <?xml version="1.0" encoding="utf-8"?><string xmlns="http://tempuri.org/">ENVELOPED</string>
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Envelope.h"

namespace extsvc {

namespace fs = std::filesystem;

constexpr const char* kServicePath = "/qxrmsext/qxrmsextservice.asmx";

// While the service listens, this file of its state folder holds the address
// its clients use ("http://127.0.0.1:PORT" and a line break), so that a
// command run after `serve ... &` can find the port it took.
constexpr const char* kAddressFile = "address";

struct ServeOptions {
  fs::path stateDir;
  std::string bind = "127.0.0.1";
  int port = 0;  // 0: any free port
  RequestKey key = DefaultRequestKey();
};

// The answer document around an enveloped answer.
std::string WrapAnswer(std::string_view enveloped);

// The one "request" field of a URL-encoded form body; nullopt with `error`
// set otherwise.
std::optional<std::string> RequestField(std::string_view body, std::string* error);

// Runs until SIGINT or SIGTERM; returns the process's exit code.
int Serve(const ServeOptions& options);

// The address the service's clients on this machine use when it listens on
// `bind` (any address: the loopback one) and `port`.
std::string ClientAddress(const std::string& bind, int port);

// True when something accepts connections at `address` (the form above).
bool Answers(const std::string& address);

}  // namespace extsvc
