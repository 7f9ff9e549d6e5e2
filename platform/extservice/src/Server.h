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

}  // namespace extsvc
