// Faults injected per method for tests, read from "faults.ini" in the state
// folder before every request (so a test changes them without a restart):
//   [GetDocOpenTimes]        a method name, or * for every method
//   kind = error             see FaultKind
//   code = 11007             error: the ErrorCode (default -1)
//   text = No such document  error: the ErrorDes
//   delay_ms = 250           wait this long first (any kind, also kind = none)
//   answer_method = Other    wrong_method: the Method named in the answer
// A method's own section wins over [*].
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace extsvc {

namespace fs = std::filesystem;

enum class FaultKind {
  None,             // only the delay
  Error,            // an answer with Result 0 and the given code and text; nothing is done
  Http500,          // HTTP 500 with a short text body
  Drop,             // the connection is closed without any answer
  Empty,            // HTTP 200 with an empty body
  EmptyEnvelope,    // the answer document holding no text
  Garbage,          // HTTP 200 with a body that is not the answer document
  GarbageEnvelope,  // the answer document holding text that does not open
  WrongRoot,        // the method runs; its answer's root is not QXRMSRightExt
  WrongMethod,      // the method runs; its answer names another method
};

struct Fault {
  std::string method;  // section name
  FaultKind kind = FaultKind::None;
  int32_t code = -1;
  std::string text;
  uint32_t delayMs = 0;
  std::string answerMethod = "NoSuchMethod";
};

constexpr uint32_t kMaxFaultDelayMs = 600000;

std::optional<FaultKind> ParseFaultKind(std::string_view name);
std::string_view FaultKindName(FaultKind kind);

fs::path FaultsPath(const fs::path& stateDir);
// Throws std::runtime_error naming the line of a malformed file.
std::vector<Fault> ReadFaults(const fs::path& stateDir);
void WriteFaults(const fs::path& stateDir, const std::vector<Fault>& faults);
std::optional<Fault> FindFault(const std::vector<Fault>& faults, std::string_view method);

}  // namespace extsvc
