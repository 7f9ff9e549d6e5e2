/*
 * Keeps the service's records in state.ini and gives access to them one transaction at a time.
 * StateStore::Transact takes the locks, reads the file through ParseState if it has changed, runs
 * the caller's function on the State in memory and, if that asks for it, writes the result of
 * SerializeState back. Parsing is strict: unknown sections and keys, repeated single keys and
 * values out of range stop it with a StateError that names the line. ParseState and SerializeState
 * must know the same keys, or the service could not read its own file.
 */
#include "State.h"

#include <set>

#include "Envelope.h"
#include "Ini.h"
#include "Keys.h"
#include "Text.h"

namespace extsvc {
namespace {

constexpr const char* kStateFile = "state.ini";
// The lock is on a file of its own, not on state.ini, which is rewritten while the lock is held.
constexpr const char* kLockFile = "state.lock";

// Reads the entries of one section: each key at most once unless listed as
// repeatable, unknown keys refused.
class SectionReader {
 public:
  // All keys and texts are checked here, so the getters can rely on a single key occurring at most
  // once. A second open_times in one [document] throws with the line of the second.
  SectionReader(const IniSection& section, std::set<std::string> keys, std::set<std::string> repeatable = {})
      : section_(section), keys_(std::move(keys)), repeatable_(std::move(repeatable)) {
    std::set<std::string> seen;
    for (const IniEntry& entry : section.entries) {
      if (!keys_.count(entry.key) && !repeatable_.count(entry.key)) {
        throw IniError(entry.line, "unknown key '" + entry.key + "' in [" + section.name + "]");
      }
      if (keys_.count(entry.key) && !seen.insert(entry.key).second) {
        throw IniError(entry.line, "key '" + entry.key + "' given twice");
      }
      CheckTextAt(entry);
    }
  }

  // The pointer leads into the section and lives only as long as that does.
  const IniEntry* Find(const std::string& key) const {
    for (const IniEntry& entry : section_.entries) {
      if (entry.key == key) return &entry;
    }
    return nullptr;
  }
  std::string Text(const std::string& key) const {
    const IniEntry* entry = Find(key);
    return entry ? entry->value : std::string();
  }
  // Keeps the order of the file, which for printers is also the order in which they are sent and
  // saved.
  std::vector<const IniEntry*> All(const std::string& key) const {
    std::vector<const IniEntry*> out;
    for (const IniEntry& entry : section_.entries) {
      if (entry.key == key) out.push_back(&entry);
    }
    return out;
  }
  // The fallback is for a missing key only; a value that is present but malformed or out of range
  // throws and is never replaced silently.
  int32_t Int(const std::string& key, int32_t fallback, int32_t min, int32_t max) const {
    const IniEntry* entry = Find(key);
    if (!entry) return fallback;
    const auto value = ParseInt32(entry->value);
    if (!value || *value < min || *value > max) {
      throw IniError(entry->line,
                     key + " must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return *value;
  }
  std::string Required(const std::string& key) const {
    const IniEntry* entry = Find(key);
    // Reports the line of the section, as a missing key has no line of its own.
    if (!entry || entry->value.empty()) {
      throw IniError(section_.line, "[" + section_.name + "] needs a non-empty " + key);
    }
    return entry->value;
  }
  int Line() const { return section_.line; }

 private:
  static void CheckTextAt(const IniEntry& entry) {
    // These values later become XML attributes in answers, so text that XML cannot carry is
    // stopped at load time, where the line is still known.
    if (!IsXmlText(entry.value)) {
      throw IniError(entry.line, entry.key + " is not UTF-8 text that XML can carry");
    }
  }
  // A reference: the section must outlive the reader.
  const IniSection& section_;
  std::set<std::string> keys_;
  std::set<std::string> repeatable_;
};

constexpr int32_t kIntMin = INT32_MIN;
constexpr int32_t kIntMax = INT32_MAX;

}  // namespace

// The same test for a value that has no line in the file; `what` names it in the message instead.
void CheckText(std::string_view what, std::string_view value) {
  if (!IsXmlText(value)) throw StateError(std::string(what) + " is not UTF-8 text that XML can carry");
}

// Ignores case and returns the first match. ParseState refuses two names that are equal in this
// sense, so there is at most one in a state it has read. The empty name finds the entry without a
// name.
const ServerConfig* State::FindServer(std::string_view name) const {
  for (const ServerConfig& server : servers) {
    if (EqualsNoCase(server.name, name)) return &server;
  }
  return nullptr;
}

ServerConfig* State::FindServer(std::string_view name) {
  // Casting const away is allowed, because this overload is only called on a State that is not
  // const.
  return const_cast<ServerConfig*>(static_cast<const State*>(this)->FindServer(name));
}

State ParseState(std::string_view text, const fs::path& stateDir) {
  State state;
  try {
    bool haveService = false;
    bool haveRevoked = false;
    struct PendingCounts {
      std::string id;
      UserCounts counts;
      int line;
    };
    // User counts wait here until the whole file is read, so a [user_counts] section may stand
    // before its [document]. The line is kept for errors found only then.
    std::vector<PendingCounts> pending;
    for (const IniSection& section : ParseIni(text)) {
      if (section.name == "service") {
        if (haveService) throw IniError(section.line, "[service] given twice");
        haveService = true;
        SectionReader r(section, {"revocation_interval"});
        // The default applies to a [service] section without this key; without the section, the
        // value State starts with stays.
        state.revocationInterval = r.Int("revocation_interval", kDefaultRevocationInterval, 1, kMaxRevocationInterval);
      } else if (section.name == "revoked") {
        if (haveRevoked) throw IniError(section.line, "[revoked] given twice");
        haveRevoked = true;
        SectionReader r(section, {}, {"content", "user"});
        for (const IniEntry* e : r.All("content")) {
          if (e->value.empty()) throw IniError(e->line, "empty content ID");
          // An ID listed twice is no error, it just sets the same entry again.
          state.revokedContent[e->value] = true;
        }
        for (const IniEntry* e : r.All("user")) {
          if (e->value.empty()) throw IniError(e->line, "empty user");
          // The key is lower case for look-ups, the value keeps the spelling for writing back. Of
          // two spellings of one user the later stays.
          state.revokedUsers[AsciiLower(e->value)] = e->value;
        }
      } else if (section.name == "document") {
        SectionReader r(
            section, {"id", "template", "creator", "file", "created", "open_times", "print_times", "revocation_flag"});
        Document doc;
        doc.id = r.Required("id");
        doc.templateName = r.Text("template");
        doc.creator = r.Text("creator");
        doc.fileName = r.Text("file");
        doc.created = r.Text("created");
        // The lower limit admits -1 for unlimited and nothing below: -2 throws "open_times must be
        // an integer from -1 to 2147483647".
        doc.openTimes = r.Int("open_times", -1, -1, kIntMax);
        doc.printTimes = r.Int("print_times", -1, -1, kIntMax);
        doc.revocationFlag = r.Int("revocation_flag", 0, kIntMin, kIntMax);
        // Copied first, because doc is moved from in the next statement and the message still
        // needs the ID.
        const std::string id = doc.id;
        if (!state.documents.emplace(id, std::move(doc)).second) {
          throw IniError(section.line, "document " + id + " given twice");
        }
      } else if (section.name == "user_counts") {
        SectionReader r(section, {"id", "user", "open_times", "print_times"});
        PendingCounts p;
        p.id = r.Required("id");
        p.counts.user = r.Required("user");
        p.counts.openTimes = r.Int("open_times", -1, -1, kIntMax);
        p.counts.printTimes = r.Int("print_times", -1, -1, kIntMax);
        p.line = section.line;
        pending.push_back(std::move(p));
      } else if (section.name == "server") {
        SectionReader r(
            section,
            {"name", "url", "dynamic_revocation", "extended_rights", "log_status", "log_server", "log_database",
             "log_table", "log_user", "log_password", "printer_limit", "wrapper_status", "wrapper_file_data"},
            {"printer"});
        ServerConfig server;
        server.name = r.Text("name");
        server.url = r.Text("url");
        server.dynamicRevocation = r.Int("dynamic_revocation", 0, kIntMin, kIntMax);
        server.extendedRights = r.Int("extended_rights", 0, kIntMin, kIntMax);
        server.logStatus = r.Int("log_status", 0, kIntMin, kIntMax);
        server.logServer = r.Text("log_server");
        server.logDatabase = r.Text("log_database");
        server.logTable = r.Text("log_table");
        server.logUser = r.Text("log_user");
        server.printerLimit = r.Int("printer_limit", 0, kIntMin, kIntMax);
        for (const IniEntry* e : r.All("printer")) server.printers.push_back(e->value);
        server.wrapperStatus = r.Int("wrapper_status", 0, kIntMin, kIntMax);
        server.wrapperFileData = r.Text("wrapper_file_data");
        if (!server.wrapperFileData.empty() && !Base64Decode(server.wrapperFileData)) {
          // Find cannot return null here, as the non-empty value came from that very entry.
          throw IniError(r.Find("wrapper_file_data")->line, "wrapper_file_data is not Base64");
        }
        if (const IniEntry* e = r.Find("log_password"); e && !e->value.empty()) {
          if (!IsSealed(e->value)) {
            throw IniError(e->line,
                           "log_password must be sealed; set it with `quelt_extservice server --log-password-stdin`");
          }
          // Both forms are kept: the sealed one is what SerializeState writes, the plain one is
          // what the service works with. Code that changes the password must set the sealed form,
          // or the change is lost at the next load.
          server.logPasswordSealed = e->value;
          try {
            server.logPassword = UnsealSecret(stateDir, e->value);
          } catch (const KeyError& error) {
            // Rethrown as an IniError so that the message gains the line number.
            throw IniError(e->line, error.what());
          }
        }
        // Checked before the entry is added, as it would otherwise find itself. This also limits
        // the file to one entry without a name.
        if (state.FindServer(server.name)) {
          throw IniError(section.line, "[server] named '" + server.name + "' given twice");
        }
        state.servers.push_back(std::move(server));
      } else {
        throw IniError(section.line, "unknown section [" + section.name + "]");
      }
    }
    for (PendingCounts& p : pending) {
      auto doc = state.documents.find(p.id);
      if (doc == state.documents.end()) throw IniError(p.line, "[user_counts] for unknown document " + p.id);
      // Taken before the counts are moved into the map in the next statement.
      const std::string key = AsciiLower(p.counts.user);
      if (!doc->second.users.emplace(key, std::move(p.counts)).second) {
        throw IniError(p.line, "[user_counts] given twice for one user");
      }
    }
  } catch (const IniError& error) {
    // Callers see one error type, with the file's name in front of the message.
    throw StateError(std::string(kStateFile) + " " + error.what());
  }
  return state;
}

// Every key written here must also be in the SectionReader list for its section; a key written but
// not listed would make the next load fail.
std::string SerializeState(const State& state) {
  IniWriter w;
  w.Comment("State of quelt_extservice, written by the service and its subcommands.");
  w.Comment("The service re-reads it when it changes. Format: platform/extservice/README.md.");
  w.Section("service");
  w.Entry("revocation_interval", state.revocationInterval);
  if (!state.revokedContent.empty() || !state.revokedUsers.empty()) {
    w.Section("revoked");
    for (const auto& [id, unused] : state.revokedContent) w.Entry("content", id);
    // Writes the spelling as given; the lower-case key is formed again on reading.
    for (const auto& [key, user] : state.revokedUsers) w.Entry("user", user);
  }
  for (const ServerConfig& s : state.servers) {
    w.Section("server");
    w.Entry("name", s.name);
    w.Entry("url", s.url);
    w.Entry("dynamic_revocation", s.dynamicRevocation);
    w.Entry("extended_rights", s.extendedRights);
    w.Entry("log_status", s.logStatus);
    w.Entry("log_server", s.logServer);
    w.Entry("log_database", s.logDatabase);
    w.Entry("log_table", s.logTable);
    w.Entry("log_user", s.logUser);
    // Empty when no password is set, which ParseState accepts and skips.
    w.Entry("log_password", s.logPasswordSealed);
    w.Entry("printer_limit", s.printerLimit);
    for (const std::string& printer : s.printers) w.Entry("printer", printer);
    w.Entry("wrapper_status", s.wrapperStatus);
    w.Entry("wrapper_file_data", s.wrapperFileData);
  }
  for (const auto& [id, doc] : state.documents) {
    w.Section("document");
    w.Entry("id", doc.id);
    w.Entry("template", doc.templateName);
    w.Entry("creator", doc.creator);
    w.Entry("file", doc.fileName);
    w.Entry("created", doc.created);
    w.Entry("open_times", doc.openTimes);
    w.Entry("print_times", doc.printTimes);
    w.Entry("revocation_flag", doc.revocationFlag);
  }
  for (const auto& [id, doc] : state.documents) {
    for (const auto& [key, counts] : doc.users) {
      w.Section("user_counts");
      w.Entry("id", doc.id);
      w.Entry("user", counts.user);
      w.Entry("open_times", counts.openTimes);
      w.Entry("print_times", counts.printTimes);
    }
  }
  return w.Text();
}

StateStore::StateStore(fs::path stateDir) : dir_(std::move(stateDir)) {}

fs::path StateStore::FilePath() const { return dir_ / kStateFile; }

// The mutex holds off other threads and the lock file other processes, such as a subcommand run
// beside the service. Both are held until the function returns, so `change` should be short and
// must not keep references into the state.
void StateStore::Transact(const std::function<bool(State&)>& change) {
  std::lock_guard guard(mutex_);
  FileLock lock(dir_ / kLockFile);
  const fs::path path = FilePath();
  // Taken before the file is read: should the file change in between, the older stamp makes the
  // next call read it again.
  const FileStamp now = StampOf(path);
  if (!loaded_ || now != stamp_) {
    // Cleared before reading, so that a file that fails to parse leaves nothing marked as loaded
    // and is tried again next time.
    loaded_ = false;
    const auto text = ReadFile(path);
    // If ReadFile yields no text, the store starts from a default State.
    state_ = text ? ParseState(*text, dir_) : State();
    stamp_ = now;
    loaded_ = true;
  }
  try {
    // On false nothing is written and the memory copy is kept, so `change` must then have left the
    // state untouched; otherwise later calls would see changes the file lacks.
    if (!change(state_)) return;
    // The mode 0600 lets only the owner read and write the file.
    WriteFileAtomic(path, SerializeState(state_), 0600);
    // Takes the stamp of its own write, or the next call would needlessly read the file again.
    stamp_ = StampOf(path);
  } catch (...) {
    loaded_ = false;  // memory may be ahead of the file: read it again next time
    throw;
  }
}

}  // namespace extsvc
