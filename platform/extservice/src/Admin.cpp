/*
 * Turns a command line into one action on a state folder: run the service, change the stored state
 * or the fault list, or print what is there. RunCommandLine picks the command and hands the
 * remaining arguments to its handler, which declares the options it accepts through Options.
 * Commands that edit the state parse their options first and then apply them in a callback given
 * to StateStore::Transact. Errors travel as exceptions and become exit codes at the top:
 * UsageError gives 2, any other std::exception gives 1.
 */
#include "Admin.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "Envelope.h"
#include "Faults.h"
#include "Files.h"
#include "Ini.h"
#include "Keys.h"
#include "Server.h"
#include "Service.h"
#include "State.h"
#include "Text.h"
#include "usagelog/UsageLog.h"

namespace extsvc {
namespace {

constexpr const char* kUsage = R"(usage:
  quelt_extservice [serve] --state DIR [--port N] [--bind ADDR] [--request-key-file FILE]
  quelt_extservice document --state DIR --id ID [--open N] [--print N] [--template T]
                   [--creator EMAIL] [--file NAME] [--created TEXT] [--revocation-flag N] [--remove]
  quelt_extservice user-counts --state DIR --id ID --user EMAIL [--open N] [--print N] [--remove]
  quelt_extservice revoke|unrevoke --state DIR [--content ID]... [--user EMAIL]...
  quelt_extservice interval --state DIR SECONDS
  quelt_extservice server --state DIR [--name NAME] [--url URL] [--dynamic-revocation N]
                   [--extended-rights N] [--log-status N] [--log-server S] [--log-database D]
                   [--log-table T] [--log-user U] [--log-password-stdin] [--printer-limit N]
                   [--printer NAME]... [--no-printers] [--wrapper-status N]
                   [--wrapper-file PDF] [--no-wrapper] [--remove]
  quelt_extservice fault --state DIR --method M|'*' --kind K [--code N] [--text T]
                   [--delay-ms N] [--answer-method NAME]
  quelt_extservice fault --state DIR --clear [--method M]
  quelt_extservice show --state DIR
  quelt_extservice public-key --state DIR
  quelt_extservice address --state DIR [--wait SECONDS]
  quelt_extservice usage --state DIR [--last N]
  quelt_extservice help | --help | -h | --version

Exit status: 0 done, 1 failed, 2 bad arguments.
)";

constexpr const char* kUsageCommandUsage = R"(usage: quelt_extservice usage --state DIR [--last N]
Prints the newest N usage records (default 20, oldest first) of every usage
log the server entries name, one [record] section each.
)";

constexpr int32_t kDefaultLastRecords = 20;
// How long `address` waits by default for a service that is starting.
constexpr int32_t kDefaultAddressWait = 10;
constexpr int32_t kMaxAddressWait = 3600;
constexpr int32_t kMaxLastRecords = 1000000;

// A command line that does not say what to do: exit 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A command that was understood but cannot be carried out (a record or a
// file that is not there): exit 1, like any other failure.
struct CommandFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Options of the form --name VALUE or --name=VALUE, and flags.
class Options {
 public:
  // Sorts the arguments into values, flags and positionals in one pass. A name in none of the
  // three lists is an error, so each command accepts exactly the options it declares. `--open 3`
  // and `--open=3` store the same value.
  Options(std::vector<std::string> args, std::vector<std::string> valued, std::vector<std::string> flags,
          std::vector<std::string> repeatable = {}) {
    auto is = [](const std::vector<std::string>& list, const std::string& name) {
      for (const auto& n : list) {
        if (n == name) return true;
      }
      return false;
    };
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Only two dashes make an option. A word such as `-5` becomes a positional argument, which
      // NoPositional rejects in the commands that call it.
      if (arg.rfind("--", 0) != 0) {
        positional_.push_back(arg);
        continue;
      }
      std::string name = arg.substr(2);
      std::optional<std::string> value;
      // Splits at the first '=' only: `--text=a=b` gives the name `text` and the value `a=b`.
      // `--text=` gives an empty value, which is still different from no value.
      if (const size_t eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (is(flags, name)) {
        if (value) throw UsageError("--" + name + ": takes no value");
        // Repeating a flag is harmless; it is just set again.
        flags_[name] = true;
      } else if (is(valued, name) || is(repeatable, name)) {
        if (!value) {
          if (i + 1 >= args.size()) throw UsageError("--" + name + ": needs a value");
          // The next argument is taken whatever it looks like. That is what lets `--open -1` work,
          // but it also means that `--text --clear` stores `--clear` as the text.
          value = args[++i];
        }
        // A second value for a single-valued option is refused here, so Get, which returns the
        // first value, cannot hide a later one.
        if (!is(repeatable, name) && values_.count(name)) throw UsageError("--" + name + ": given twice");
        values_[name].push_back(*value);
      } else {
        throw UsageError(arg + ": unknown option");
      }
    }
  }

  std::optional<std::string> Get(const std::string& name) const {
    auto found = values_.find(name);
    if (found == values_.end()) return std::nullopt;
    // The list cannot be empty: the constructor creates an entry only while adding a value to it.
    return found->second.front();
  }
  // Values come back in command line order; an option that was not given yields an empty list.
  std::vector<std::string> All(const std::string& name) const {
    auto found = values_.find(name);
    return found == values_.end() ? std::vector<std::string>() : found->second;
  }
  bool Flag(const std::string& name) const { return flags_.count(name) > 0; }
  const std::vector<std::string>& Positional() const { return positional_; }

  // An empty value counts as missing, so `--state=` fails just as leaving out --state does.
  std::string Required(const std::string& name) const {
    auto value = Get(name);
    if (!value || value->empty()) throw UsageError("--" + name + ": required");
    return *value;
  }
  // Checks only a value that was given; an absent option passes through as nullopt.
  std::optional<std::string> Text(const std::string& name) const {
    auto value = Get(name);
    if (value && !IsXmlText(*value)) throw UsageError("--" + name + ": not UTF-8 text that XML can carry");
    return value;
  }
  // Nullopt means that the option was not given; a bad or out-of-range number throws instead. With
  // a minimum of -1, for example, -1 is accepted and -2 is refused.
  std::optional<int32_t> Int(const std::string& name, int32_t min = INT32_MIN, int32_t max = INT32_MAX) const {
    auto value = Get(name);
    if (!value) return std::nullopt;
    const auto number = ParseInt32(*value);
    if (!number || *number < min || *number > max) {
      throw UsageError("--" + name + ": must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return number;
  }
  void NoPositional() const {
    if (!positional_.empty()) throw UsageError(positional_.front() + ": unexpected argument");
  }

 private:
  // Keyed by the option name without its dashes. Options that are not repeatable hold exactly one
  // value.
  std::map<std::string, std::vector<std::string>> values_;
  std::map<std::string, bool> flags_;
  std::vector<std::string> positional_;
};

// Leaves the field alone when the option was not given. This makes the edit commands partial
// updates: what the user does not name keeps its stored value.
template <class T>
void SetIf(T& field, const std::optional<T>& value) {
  if (value) field = *value;
}

// For commands that may write: the folder is set up on the way. Call it after the argument checks
// where a rejected command line should not create a folder.
fs::path StateDir(const Options& o) {
  fs::path dir = o.Required("state");
  EnsureDirectory(dir, 0700);
  return dir;
}

// The state folder of a command that only reads: it must be there already,
// and nothing is created in it.
fs::path ExistingStateDir(const Options& o) {
  fs::path dir = o.Required("state");
  // The error_code overloads report a failed lookup as false instead of throwing, so such a folder
  // ends in one of the two messages below.
  std::error_code ec;
  if (!fs::exists(dir, ec)) throw CommandFailure(dir.string() + ": no such folder");
  if (!fs::is_directory(dir, ec)) throw CommandFailure(dir.string() + ": not a folder");
  return dir;
}

// The file holds the raw key bytes, not a hex or Base64 form of them.
RequestKey ReadRequestKey(const fs::path& path) {
  auto data = ReadFile(path);
  if (!data) throw CommandFailure(path.string() + ": no such file");
  // One line break after the key is allowed; the key itself may end in a blank.
  if (data->size() == 25 && data->back() == '\n') data->pop_back();
  if (data->size() != 24) throw CommandFailure(path.string() + ": a request key file holds exactly 24 bytes");
  RequestKey key{};
  std::memcpy(key.data(), data->data(), key.size());
  return key;
}

// The whole of standard input without its last line break, not echoed when
// it is a terminal.
std::string ReadSecretFromStdin() {
  termios saved{};
  // True only when the terminal settings were also read, so the restore further down has real
  // settings to put back. Otherwise the input is read like a pipe.
  const bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios quiet = saved;
    // Clears echo alone; line editing and signal keys keep working while the password is typed.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << "log database password: " << std::flush;
  }
  std::string secret;
  if (terminal) {
    // At a terminal, input ends with the first line; from a pipe or file it is read up to the end.
    std::getline(std::cin, secret);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The user's Enter was not echoed, so the cursor is moved to a new line here.
    std::cerr << '\n';
  } else {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) secret.append(buffer, static_cast<size_t>(n));
    // Removes one line break in either style: "abc\r\n" and "abc\n" both give "abc", while
    // "abc\n\n" keeps its first line break. The '\n' must go first, or the '\r' before it would
    // not be last.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  }
  return secret;
}

// Fills ServeOptions and hands over to Serve, whose result becomes the exit code. Options that are
// not given leave the defaults of `bind` and `key` in place.
int CmdServe(const std::vector<std::string>& args) {
  Options o(args, {"state", "port", "bind", "request-key-file"}, {});
  o.NoPositional();
  ServeOptions serve;
  serve.stateDir = o.Required("state");
  SetIf(serve.bind, o.Get("bind"));
  // Zero is both the default and an accepted value; the upper bound is the largest 16-bit port.
  serve.port = o.Int("port", 0, 65535).value_or(0);
  if (auto file = o.Get("request-key-file")) serve.key = ReadRequestKey(*file);
  return Serve(serve);
}

// Adds, edits or removes one document. The same call does for a new and a known ID, since the
// entry is created on first use.
int CmdDocument(const std::vector<std::string>& args) {
  Options o(args, {"state", "id", "open", "print", "template", "creator", "file", "created", "revocation-flag"},
            {"remove"});
  o.NoPositional();
  const std::string id = o.Required("id");
  if (!IsXmlText(id)) throw UsageError("--id: not UTF-8 text that XML can carry");
  const auto open = o.Int("open", -1);
  const auto print = o.Int("print", -1);
  const auto templateName = o.Text("template");
  const auto creator = o.Text("creator");
  const auto file = o.Text("file");
  const auto created = o.Text("created");
  const auto flag = o.Int("revocation-flag");
  StateStore store(StateDir(o));
  // The callback captures the parsed options by reference and changes the state in place. An
  // exception thrown inside it ends up in RunCommandLine, so removing an unknown document exits
  // with 1.
  store.Transact([&](State& state) {
    // With --remove the other options are still parsed and checked, but they have no further
    // effect.
    if (o.Flag("remove")) {
      if (!state.documents.erase(id)) throw CommandFailure(id + ": no such document");
      return true;
    }
    // Indexing creates the entry when the ID is new, which is why the ID is written into it right
    // after.
    Document& doc = state.documents[id];
    doc.id = id;
    SetIf(doc.templateName, templateName);
    SetIf(doc.creator, creator);
    SetIf(doc.fileName, file);
    SetIf(doc.created, created);
    SetIf(doc.revocationFlag, flag);
    // Either option drops both counts of each user: `--open 5` alone also discards the print
    // counts that users had left.
    if (open || print) doc.users.clear();  // new allowances start every user afresh
    SetIf(doc.openTimes, open);
    SetIf(doc.printTimes, print);
    return true;
  });
  return 0;
}

// Sets or drops what one user has left on one document.
int CmdUserCounts(const std::vector<std::string>& args) {
  Options o(args, {"state", "id", "user", "open", "print"}, {"remove"});
  o.NoPositional();
  const std::string id = o.Required("id");
  const std::string user = o.Required("user");
  if (!IsXmlText(user)) throw UsageError("--user: not UTF-8 text that XML can carry");
  const auto open = o.Int("open", -1);
  const auto print = o.Int("print", -1);
  StateStore store(StateDir(o));
  store.Transact([&](State& state) {
    // Unlike `document`, this command does not create a document; an unknown ID is a failure.
    auto doc = state.documents.find(id);
    if (doc == state.documents.end()) throw CommandFailure(id + ": no such document");
    const std::string key = AsciiLower(user);
    if (o.Flag("remove")) {
      // Removing a user who has no entry succeeds; only a missing document is an error.
      doc->second.users.erase(key);
      return true;
    }
    auto counts = doc->second.users.find(key);
    if (counts == doc->second.users.end()) {
      // A new entry starts from the document's own allowances. With 5 opens and 2 prints on the
      // document, `--open 1` for a new user therefore gives 1 open and 2 prints.
      counts = doc->second.users.emplace(key, UserCounts{user, doc->second.openTimes, doc->second.printTimes}).first;
    }
    SetIf(counts->second.openTimes, open);
    SetIf(counts->second.printTimes, print);
    return true;
  });
  return 0;
}

// Serves both directions, chosen by `revoke`. The whole list is checked before the store is
// opened, so one bad value stops the command before any entry changes.
int CmdRevoke(const std::vector<std::string>& args, bool revoke) {
  Options o(args, {"state"}, {}, {"content", "user"});
  o.NoPositional();
  const auto contents = o.All("content");
  const auto users = o.All("user");
  if (contents.empty() && users.empty()) throw UsageError(std::string(revoke ? "revoke" : "unrevoke") + ": name at least one --content or --user");
  for (const auto& v : contents) {
    if (v.empty() || !IsXmlText(v)) throw UsageError("--content: needs a content ID");
  }
  for (const auto& v : users) {
    if (v.empty() || !IsXmlText(v)) throw UsageError("--user: needs a user");
  }
  StateStore store(StateDir(o));
  store.Transact([&](State& state) {
    for (const auto& id : contents) {
      if (revoke) {
        // Content IDs are matched exactly as typed, whereas users below are keyed in lower case.
        // Revoking twice or unrevoking something that is not listed changes nothing and is no
        // error.
        state.revokedContent[id] = true;
      } else {
        state.revokedContent.erase(id);
      }
    }
    for (const auto& user : users) {
      if (revoke) {
        // The lower-case key finds the user again in any ASCII case; the value keeps the spelling
        // given last.
        state.revokedUsers[AsciiLower(user)] = user;
      } else {
        state.revokedUsers.erase(AsciiLower(user));
      }
    }
    return true;
  });
  return 0;
}

// Takes its number as a positional argument, so it checks for exactly one instead of calling
// NoPositional. `interval -5` also gets here as a positional and is refused by the range check.
int CmdInterval(const std::vector<std::string>& args) {
  Options o(args, {"state"}, {});
  if (o.Positional().size() != 1) throw UsageError("interval: takes one number of seconds");
  const auto seconds = ParseInt32(o.Positional().front());
  if (!seconds || *seconds < 1 || *seconds > kMaxRevocationInterval) {
    throw UsageError("interval: must be from 1 to " + std::to_string(kMaxRevocationInterval) + " seconds");
  }
  StateStore store(StateDir(o));
  store.Transact([&](State& state) {
    state.revocationInterval = *seconds;
    return true;
  });
  return 0;
}

// Adds, edits or removes one server entry, found by name. Files and the password are read before
// the transaction, so the callback waits for neither the disk nor the user.
int CmdServer(const std::vector<std::string>& args) {
  Options o(args,
            {"state", "name", "url", "dynamic-revocation", "extended-rights", "log-status", "log-server",
             "log-database", "log-table", "log-user", "printer-limit", "wrapper-status", "wrapper-file"},
            {"log-password-stdin", "no-printers", "no-wrapper", "remove"}, {"printer"});
  o.NoPositional();
  const std::string name = o.Text("name").value_or("");
  const auto url = o.Text("url");
  const auto dynamicRevocation = o.Int("dynamic-revocation");
  const auto extendedRights = o.Int("extended-rights");
  const auto logStatus = o.Int("log-status");
  const auto logServer = o.Text("log-server");
  const auto logDatabase = o.Text("log-database");
  const auto logTable = o.Text("log-table");
  const auto logUser = o.Text("log-user");
  const auto printerLimit = o.Int("printer-limit");
  const auto wrapperStatus = o.Int("wrapper-status");
  auto printers = o.All("printer");
  for (const auto& p : printers) {
    if (!IsXmlText(p)) throw UsageError("--printer: not UTF-8 text that XML can carry");
  }
  if (o.Flag("no-printers") && !printers.empty()) throw UsageError("--no-printers and --printer exclude each other");
  if (o.Flag("no-wrapper") && o.Get("wrapper-file"))
    throw UsageError("--no-wrapper and --wrapper-file exclude each other");
  std::optional<std::string> wrapperData;
  if (auto path = o.Get("wrapper-file")) {
    auto pdf = ReadFile(*path);
    if (!pdf) throw CommandFailure(*path + ": no such file");
    // Looks for the PDF mark at the very start of the file; anything in front of it makes the file
    // fail. The content is kept as Base64 text inside the state.
    if (pdf->rfind("%PDF-", 0) != 0) throw CommandFailure(*path + ": not a PDF file");
    wrapperData = Base64Encode(*pdf);
  }
  // An empty value rather than nullopt, so that SetIf overwrites the stored wrapper instead of
  // keeping it.
  if (o.Flag("no-wrapper")) wrapperData = std::string();
  std::optional<std::string> password;
  // Reading from standard input keeps the password out of the argument list, which other processes
  // can often see.
  if (o.Flag("log-password-stdin")) {
    password = ReadSecretFromStdin();
    if (!IsXmlText(*password)) throw UsageError("--log-password-stdin: the password is not UTF-8 text that XML can carry");
  }
  const fs::path dir = StateDir(o);
  std::optional<std::string> sealed;
  // Three cases: no password given leaves `sealed` unset and the stored one untouched, an empty
  // password clears it, and any other is sealed with the help of the state folder.
  if (password) sealed = password->empty() ? std::string() : SealSecret(dir, *password);
  StateStore store(dir);
  store.Transact([&](State& state) {
    if (o.Flag("remove")) {
      for (auto it = state.servers.begin(); it != state.servers.end(); ++it) {
        if (EqualsNoCase(it->name, name)) {
          // Returns at once, because erasing makes the loop's iterator invalid.
          state.servers.erase(it);
          return true;
        }
      }
      throw CommandFailure("'" + name + "': no server entry of that name");
    }
    ServerConfig* server = state.FindServer(name);
    if (!server) {
      state.servers.push_back(ServerConfig{});
      // The pointer is taken after the entry is in the list; one to the temporary would not refer
      // to the stored entry.
      server = &state.servers.back();
      server->name = name;
    }
    SetIf(server->url, url);
    SetIf(server->dynamicRevocation, dynamicRevocation);
    SetIf(server->extendedRights, extendedRights);
    SetIf(server->logStatus, logStatus);
    SetIf(server->logServer, logServer);
    SetIf(server->logDatabase, logDatabase);
    SetIf(server->logTable, logTable);
    SetIf(server->logUser, logUser);
    // `sealed` is set only when `password` is, so both can be read here. The two forms are
    // replaced together to keep them in step.
    if (sealed) {
      server->logPasswordSealed = *sealed;
      server->logPassword = *password;
    }
    // Runs on the merged entry, after the log options are applied, so a new value that clashes
    // with an already stored one is found too. As a UsageError it exits with 2.
    if (auto problem = LogSettingsProblem(Service::LogDatabaseOf(*server))) throw UsageError(*problem);
    SetIf(server->printerLimit, printerLimit);
    // The given printers replace the stored list; they are not added to it. Without --printer the
    // list stays, unless --no-printers empties it.
    if (!printers.empty()) server->printers = printers;
    if (o.Flag("no-printers")) server->printers.clear();
    SetIf(server->wrapperStatus, wrapperStatus);
    SetIf(server->wrapperFileData, wrapperData);
    return true;
  });
  return 0;
}

// Edits the fault list as read, change, write. The list keeps at most one fault for a method set
// through this command.
int CmdFault(const std::vector<std::string>& args) {
  Options o(args, {"state", "method", "kind", "code", "text", "delay-ms", "answer-method"}, {"clear"});
  o.NoPositional();
  const fs::path dir = StateDir(o);
  const auto method = o.Get("method");
  if (method && *method != "*" && !Service::IsMethod(*method)) throw UsageError(*method + ": no such method");
  // The lock object lives until the function returns, so it spans the read, the edit and the
  // write.
  FileLock lock(dir / "faults.lock");
  std::vector<Fault> faults = ReadFaults(dir);
  // Compares names exactly, so '*' is not a wildcard here: `--clear --method '*'` removes only the
  // entry stored under '*', while `--clear` without a method empties the list.
  auto drop = [&faults](const std::string& m) {
    std::erase_if(faults, [&m](const Fault& f) { return f.method == m; });
  };
  if (o.Flag("clear")) {
    if (o.Get("kind")) throw UsageError("--clear: takes no --kind");
    if (method) {
      drop(*method);
    } else {
      faults.clear();
    }
  } else {
    if (!method) throw UsageError("--method: required");
    Fault fault;
    fault.method = *method;
    const auto kind = ParseFaultKind(o.Required("kind"));
    if (!kind) throw UsageError(o.Required("kind") + ": unknown fault kind");
    fault.kind = *kind;
    SetIf(fault.code, o.Int("code"));
    SetIf(fault.text, o.Text("text"));
    SetIf(fault.answerMethod, o.Text("answer-method"));
    // Tests whether the option was given, not whether it is nonzero, so a delay of 0 is stored
    // too. The lower bound of 0 keeps the cast to unsigned from wrapping.
    if (auto delay = o.Int("delay-ms", 0, static_cast<int32_t>(kMaxFaultDelayMs))) {
      fault.delayMs = static_cast<uint32_t>(*delay);
    }
    // The new fault replaces the old one for the method entirely. Options left out take the
    // defaults of Fault, not the earlier values, and the entry moves to the end of the list.
    drop(*method);
    faults.push_back(std::move(fault));
  }
  WriteFaults(dir, faults);
  return 0;
}

// Reads without the lock: the state file is only ever replaced whole, so
// the reader sees the old or the new one, and creates nothing.
int CmdShow(const std::vector<std::string>& args) {
  Options o(args, {"state"}, {});
  o.NoPositional();
  const fs::path dir = ExistingStateDir(o);
  // A folder without a state file is not an error; the default state is printed.
  const auto text = ReadFile(dir / "state.ini");
  // The password appears only in its sealed form.
  std::cout << SerializeState(text ? ParseState(*text, dir) : State());
  return 0;
}

// The key the plug-in's administrator lists as trusted, and the command
// that lists it; made now when the folder has none, so that clients can be
// set up before the first start.
int CmdPublicKey(const std::vector<std::string>& args) {
  Options o(args, {"state"}, {});
  o.NoPositional();
  const std::string key = SigningKey::LoadOrCreate(StateDir(o)).PublicKeyBase64();
  // The bare key has the first line to itself, so a script can take that line alone.
  std::cout << key << "\n" << "qhost settings add TrustedServiceKeys " << key << "\n";
  return 0;
}

// The address of the service that serves the folder, waiting for one that
// is starting (`serve ... &` just before): the service writes it once it
// listens. Only reads, as show does.
int CmdAddress(const std::vector<std::string>& args) {
  Options o(args, {"state", "wait"}, {});
  o.NoPositional();
  // Does not require the folder to exist, since a service that is just starting may not have made
  // it yet. A missing folder is simply polled until the deadline.
  const fs::path dir = o.Required("state");
  const int32_t wait = o.Int("wait", 0, kMaxAddressWait).value_or(kDefaultAddressWait);
  // The steady clock keeps the wait its full length even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  const fs::path file = dir / kAddressFile;
  std::optional<std::string> text;
  for (;;) {
    text = ReadFile(file);
    // The final line break marks a complete address. Without it the file counts as not ready and
    // is read again.
    if (text && !text->empty() && text->back() == '\n') {
      const std::string address = text->substr(0, text->size() - 1);
      // A file left behind by a stopped service does not answer, so the loop goes on waiting for a
      // new address.
      if (Answers(address)) {
        std::cout << address << "\n";
        return 0;
      }
    }
    // Checked after the attempt, so `--wait 0` still makes one try.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // `text` holds the last read: no file at all means that no service announced itself, otherwise
  // the file's address did not answer in time.
  if (!text) {
    throw CommandFailure(dir.string() + ": no service listens for this folder (start one: quelt_extservice serve --state " +
                         dir.string() + " &)");
  }
  throw CommandFailure(file.string() + ": the service that wrote it no longer listens");
}

// Combines where the log is kept with what the record says. The `user` entry is the record's user,
// not the one in the log's settings.
void PrintRecord(const LogDatabase& log, const UsageRecord& r) {
  IniWriter w;
  w.Section("record");
  w.Entry("received", r.received);
  w.Entry("server", log.server);
  w.Entry("database", log.database);
  w.Entry("table", log.table);
  w.Entry("user", r.user);
  w.Entry("ip", r.ip);
  w.Entry("action", r.action);
  w.Entry("file", r.fileName);
  w.Entry("printer", r.printerName);
  w.Entry("print_range", r.printRange);
  w.Entry("copies", r.copies);
  w.Entry("datetime", r.datetime);
  w.Entry("result", r.result);
  std::cout << w.Text() << '\n';
}

// The newest records of every usage log the server entries name (each
// database and table once). A log that cannot be read is reported and the
// others are still printed.
int CmdUsage(const std::vector<std::string>& args) {
  Options o(args, {"state", "last"}, {});
  o.NoPositional();
  const int32_t last = o.Int("last", 1, kMaxLastRecords).value_or(kDefaultLastRecords);
  // Only reads, as show does: no lock, nothing created.
  const fs::path dir = ExistingStateDir(o);
  const auto text = ReadFile(dir / "state.ini");
  // As in `show`, a missing state file gives a default state instead of an error.
  const State state = text ? ParseState(*text, dir) : State();
  std::vector<LogDatabase> logs;
  for (const ServerConfig& server : state.servers) {
    if (server.logStatus != 1) continue;
    LogDatabase log = Service::LogDatabaseOf(server);
    // The log's user is part of the comparison, so the same table reached under two users is
    // listed twice.
    const bool seen = std::any_of(logs.begin(), logs.end(), [&](const LogDatabase& l) {
      return l.server == log.server && l.database == log.database && l.user == log.user && l.table == log.table;
    });
    if (!seen) logs.push_back(std::move(log));
  }
  if (logs.empty()) throw CommandFailure("no server entry keeps a usage log");
  UsageLog usage(dir);
  bool failed = false;
  for (const LogDatabase& log : logs) {
    // The try sits inside the loop so that one failing log costs only its own records.
    try {
      if (auto problem = LogDatabaseProblem(log)) throw CommandFailure(log.Describe() + ": " + *problem);
      for (const UsageRecord& record : usage.Newest(log, last)) PrintRecord(log, record);
    } catch (const std::exception& error) {
      // Pushes out the records printed so far, so that the error appears after them when both
      // streams go to one terminal.
      std::cout << std::flush;
      std::cerr << "quelt_extservice: usage: " << error.what() << "\n";
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

// The usage command follows the programs' common convention: errors as
// "quelt_extservice: usage: reason", 2 for bad arguments, 1 for failures.
int RunUsageCommand(const std::vector<std::string>& args) {
  // Help wins wherever it stands, before any parsing, so even an otherwise wrong command line gets
  // it.
  for (const std::string& arg : args) {
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsageCommandUsage;
      return 0;
    }
  }
  try {
    return CmdUsage(args);
  } catch (const UsageError& error) {
    std::cerr << "quelt_extservice: usage: " << error.what() << "\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "quelt_extservice: usage: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace

// Splits off the command name and maps exceptions to exit codes.
int RunCommandLine(const std::vector<std::string>& args) {
  std::string command = "serve";
  std::vector<std::string> rest = args;
  // A first argument that starts with a dash is an option, not a command: `--state d --port 8080`
  // runs `serve` with all four words.
  if (!rest.empty() && rest.front().rfind("-", 0) != 0) {
    command = rest.front();
    rest.erase(rest.begin());
  }
  // Handled before the general help, because `usage` has its own help text and its own error
  // prefix.
  if (command == "usage") return RunUsageCommand(rest);
  // Searches the raw arguments, so a `-h` meant as an option's value also prints the help.
  auto asks = [&rest](const char* option) { return std::find(rest.begin(), rest.end(), option) != rest.end(); };
  if (command == "help" || asks("--help") || asks("-h")) {
    std::cout << kUsage;
    return 0;
  }
  // Accepted only as the sole argument; next to others it reaches Options and is refused as
  // unknown.
  if (command == "serve" && rest.size() == 1 && rest.front() == "--version") {
    std::cout << "quelt_extservice " << QUELT_VERSION << "\n";
    return 0;
  }
  try {
    if (command == "serve") return CmdServe(rest);
    if (command == "document") return CmdDocument(rest);
    if (command == "user-counts") return CmdUserCounts(rest);
    if (command == "revoke") return CmdRevoke(rest, true);
    if (command == "unrevoke") return CmdRevoke(rest, false);
    if (command == "interval") return CmdInterval(rest);
    if (command == "server") return CmdServer(rest);
    if (command == "fault") return CmdFault(rest);
    if (command == "show") return CmdShow(rest);
    if (command == "public-key") return CmdPublicKey(rest);
    if (command == "address") return CmdAddress(rest);
    throw UsageError(command + ": unknown command");
  } catch (const UsageError& error) {
    std::cerr << "quelt_extservice: " << error.what() << " (see `quelt_extservice help`)\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "quelt_extservice: " << error.what() << "\n";
    return 1;
  }
}

}  // namespace extsvc
