// The pieces every qhost subcommand shares: the table of subcommands and a
// session that brings the host up with its plug-in modules and takes it down
// again in the host's own order.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"

namespace qhost::cli {

// Exit statuses, the same for qhost and every subcommand.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // the work could not be done (a file that does not open, a refusal)
constexpr int kExitUsage = 2;   // the command line does not say what to do

// Errors go to stderr as "qhost: WORD: reason", WORD being the file, option
// or name the reason is about; each returns its exit status.
int Failed(const std::string& word, const std::string& reason);
// The same, followed by where the usage is ("(see `qhost NAME --help`)").
int UsageError(const std::string& word, const std::string& reason, const std::string& subcommand = "");
// True when the arguments ask for the usage ("--help" or "-h").
bool AsksForHelp(const std::vector<std::string>& args);

// A subcommand gets the arguments after its name; it returns the process's
// exit status (above) and writes errors to stderr.
using SubcommandFn = int (*)(const std::vector<std::string>& args);

struct Subcommand {
  const char* name;
  const char* summary;  // one line for qhost --help
  SubcommandFn run;
};

bool RegisterSubcommand(const Subcommand& subcommand);
const std::vector<Subcommand>& Subcommands();
const Subcommand* FindSubcommand(const std::string& name);

// Each subcommand's file registers itself:
//   QHOST_SUBCOMMAND(open, "open a document as a user and say what they may do", RunOpen)
#define QHOST_SUBCOMMAND(name, summary, fn) \
  static const bool qhost_subcommand_##name = ::qhost::cli::RegisterSubcommand({#name, summary, fn})
// The same for a name that is no identifier ("custom-templates").
#define QHOST_SUBCOMMAND_NAMED(id, name, summary, fn) \
  static const bool qhost_subcommand_##id = ::qhost::cli::RegisterSubcommand({name, summary, fn})

constexpr const char* kDefaultPlugin = "QueltInnerPluginQueltRMS_V2.qpi";

// Starts the host and loads the modules (the default plug-in beside the
// program when none is named); the destructor unloads them in reverse order
// and shuts the host down. Message boxes are printed as they are shown.
class Session {
 public:
  explicit Session(std::vector<std::string> modules = {}, Host::LoadOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Host& host() { return host_; }
  // False when a module failed to load; errors() says why.
  bool ok() const { return errors_.empty(); }
  const std::vector<std::string>& errors() const { return errors_; }
  // Unloads now (the destructor then does nothing more than shut down).
  void UnloadAll();

 private:
  Host& host_;
  std::vector<std::string> errors_;
  bool unloaded_ = false;
};

// A path the user typed, as the host sees it (Z:\...), taken from the
// caller's working folder when relative.
std::u16string UserPathToHost(const std::string& path);

// Who protects a document, in a user's words: "not protected", "protected
// by the plug-in NAME (its security handler of the filter F)", "protected
// by the standard password security handler (...)", ...
std::string DescribeProtection(const DocumentProtection& protection);

}  // namespace qhost::cli
