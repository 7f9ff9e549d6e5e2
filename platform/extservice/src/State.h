// What the service remembers, kept in "state.ini" in the state folder
// (format: Ini.h; the sections are described in README.md).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Files.h"

namespace extsvc {

struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

constexpr int32_t kDefaultRevocationInterval = 300;
// The plug-in turns the interval into milliseconds in a 32-bit integer.
constexpr int32_t kMaxRevocationInterval = 2147483;

// Opens and prints left to one user of a document; -1 = unlimited.
struct UserCounts {
  std::string user;  // as first written
  int32_t openTimes = -1;
  int32_t printTimes = -1;
};

struct Document {
  std::string id;
  std::string templateName;
  std::string creator;
  std::string fileName;
  std::string created;
  int32_t openTimes = -1;  // allowed to each user; -1 = unlimited
  int32_t printTimes = -1;
  int32_t revocationFlag = 0;
  std::map<std::string, UserCounts> users;  // keyed by the user in lower case
};

// The extended configuration handed to the plug-in for one server. An entry
// with an empty name serves every server that has no entry of its own.
struct ServerConfig {
  std::string name;
  std::string url;  // empty: the service address the request names
  int32_t dynamicRevocation = 0;
  int32_t extendedRights = 0;
  int32_t logStatus = 0;
  std::string logServer;
  std::string logDatabase;
  std::string logTable;
  std::string logUser;
  std::string logPasswordSealed;  // as stored; empty when no password is set
  std::string logPassword;        // opened from the sealed form, never written or shown
  int32_t printerLimit = 0;
  std::vector<std::string> printers;
  int32_t wrapperStatus = 0;
  std::string wrapperFileData;  // Base64 of the cover PDF
};

struct State {
  int32_t revocationInterval = kDefaultRevocationInterval;
  std::map<std::string, Document> documents;        // by content ID
  std::map<std::string, bool> revokedContent;       // content IDs (value unused)
  std::map<std::string, std::string> revokedUsers;  // lower case -> as written
  std::vector<ServerConfig> servers;

  const ServerConfig* FindServer(std::string_view name) const;  // exact entry, no fallback
  ServerConfig* FindServer(std::string_view name);
};

// Throws StateError naming the line of anything it cannot take.
State ParseState(std::string_view text, const fs::path& stateDir);
std::string SerializeState(const State& state);

// Checks a text bound for a message or a state value.
void CheckText(std::string_view what, std::string_view value);

// The state file of one folder, shared by the threads of the service and by
// the admin commands of other processes through the folder's lock file.
class StateStore {
 public:
  explicit StateStore(fs::path stateDir);

  // Runs `change` under the lock on the state as the file holds it now; when
  // it returns true the state is written back. A file that cannot be read
  // throws StateError and is left as it is.
  void Transact(const std::function<bool(State&)>& change);

  const fs::path& Dir() const { return dir_; }
  fs::path FilePath() const;

 private:
  fs::path dir_;
  std::mutex mutex_;
  bool loaded_ = false;
  FileStamp stamp_;
  State state_;
};

}  // namespace extsvc
