/*
 * Checks log settings, converts usage records to and from rows of text, and sends each request to
 * SQLite or PostgreSQL. The server field alone picks the backend, and the same test decides which
 * rules the other settings must meet. Settings are to be checked before they reach UsageLog,
 * because the table name is later placed in SQL and the SQLite name is joined to the state folder
 * without another look. Both row converters depend on one fixed order of ten values.
 */
#include "UsageLog.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "Backends.h"
#include "Text.h"

namespace extsvc {
namespace {

// Files of the state folder that a database name must not take.
constexpr std::array<std::string_view, 8> kServiceFiles = {
    "state.ini", "state.lock", "signing-key.pem", "signing-key.pub.pem",
    "secret.key", "faults.ini", "faults.lock", "usage.log"};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the reason a name is unusable, or nullopt. The allowed characters leave out '/', so
// joining the name to the state folder cannot lead into another folder.
std::optional<std::string> SqliteFileProblem(std::string_view name) {
  if (name.empty()) return "The usage log names no SQLite database file.";
  bool plain = name.size() <= 255 && name.front() != '.' && name.front() != '-';
  for (char c : name) plain = plain && (IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '_' || c == '-');
  if (!plain) {
    return "The SQLite database must be a plain file name in the state folder (letters, digits, '.', '_' and "
           "'-', not starting with '.' or '-').";
  }
  // Case is ignored, so "State.INI" is turned down just like "state.ini".
  for (std::string_view own : kServiceFiles) {
    if (EqualsNoCase(name, own)) return "The SQLite database cannot be the service's own file " + std::string(own) + ".";
  }
  return std::nullopt;
}

// Accepts 1 to 65535. The limit of five digits keeps the sum at 99999 or less, so it cannot
// overflow before the range check.
bool IsPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

// Splits the server setting into host and port; an empty port means none was given. Use the
// outputs only when the result is true, since "[::1]x" sets the host and then fails.
bool SplitPostgresServer(std::string_view server, std::string* host, std::string* port) {
  host->clear();
  port->clear();
  if (server.empty()) return false;
  for (char c : server) {
    // Spaces and control characters are refused. Without the cast, bytes above 0x7F would be
    // negative where char is signed, and would be refused too.
    if (static_cast<unsigned char>(c) < 0x21 || c == ',') return false;  // libpq reads ',' as a list
  }
  if (server.front() == '[') {
    const size_t close = server.find(']');
    // A position of 1 means "[]", an address with nothing in it.
    if (close == std::string_view::npos || close == 1) return false;
    *host = std::string(server.substr(1, close - 1));
    // For "[::1]:5432" the bracket closes at 4, the host is "::1" and the rest is ":5432".
    const std::string_view rest = server.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':' || !IsPort(rest.substr(1))) return false;
    *port = std::string(rest.substr(1));
    return true;
  }
  // A socket folder may hold colons in its path, so for it only the last colon can introduce a
  // port.
  const bool folder = server.front() == '/';
  const size_t colon = server.rfind(':');
  // No colon, or several outside brackets (an IPv6 address alone): all host.
  if (colon == std::string_view::npos || (!folder && server.find(':') != colon)) {
    *host = std::string(server);
    return true;
  }
  const std::string_view after = server.substr(colon + 1);
  // "db:5432" gives db and 5432, and "/run/pg:5433" splits the same way. ":5432" has no host and
  // "db:" no port, so both end up refused below.
  if (colon > 0 && IsPort(after)) {
    *host = std::string(server.substr(0, colon));
    *port = std::string(after);
    return true;
  }
  if (!folder) return false;
  *host = std::string(server);  // a folder whose name holds ':'
  return true;
}

bool LogDatabase::IsSqlite() const { return EqualsNoCase(server, "sqlite"); }

std::string LogDatabase::Describe() const {
  if (IsSqlite()) return "SQLite database " + database + ", table " + table;
  return "PostgreSQL database " + database + " on " + server + " as " + user + ", table " + table;
}

// The name must pass here before QuotedTable uses it. A digit is allowed anywhere but in front:
// "log2" passes, "2log" does not.
std::optional<std::string> TableNameProblem(std::string_view table) {
  if (table.empty()) return "The usage log names no table.";
  bool plain = table.size() <= kMaxTableNameLength && !IsDigit(table.front());
  for (char c : table) plain = plain && (IsAsciiLetter(c) || IsDigit(c) || c == '_');
  if (plain) return std::nullopt;
  return "The table name is not a plain identifier: letters, digits and underscores, at most " +
         std::to_string(kMaxTableNameLength) + " of them, not starting with a digit.";
}

// The table is checked for both backends. SQLite then needs only its file name, while PostgreSQL
// needs server, database and user; an empty password is accepted.
std::optional<std::string> LogDatabaseProblem(const LogDatabase& database) {
  if (auto problem = TableNameProblem(database.table)) return problem;
  if (database.IsSqlite()) return SqliteFileProblem(database.database);
  std::string host;
  std::string port;
  if (database.server.empty() || database.database.empty() || database.user.empty()) {
    return "The usage log needs a database server, a database and a user.";
  }
  // The split serves only as a test here; host and port are discarded.
  if (!SplitPostgresServer(database.server, &host, &port)) {
    return "The usage log's database server must be host, host:port or [address]:port.";
  }
  return std::nullopt;
}

// An empty value is skipped, but one that is set must meet the same rule as in LogDatabaseProblem,
// so a wrong entry is reported before the rest is filled in.
std::optional<std::string> LogSettingsProblem(const LogDatabase& database) {
  if (!database.table.empty()) {
    if (auto problem = TableNameProblem(database.table)) return problem;
  }
  if (database.IsSqlite()) return database.database.empty() ? std::nullopt : SqliteFileProblem(database.database);
  std::string host;
  std::string port;
  if (!database.server.empty() && !SplitPostgresServer(database.server, &host, &port)) {
    return "The usage log's database server must be host, host:port or [address]:port.";
  }
  return std::nullopt;
}

std::string UtcNowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps only the part within the second: 1234567 ms since the epoch leaves 567.
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char buffer[40];
  const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  // strftime has written 19 characters, so the fraction is appended at n, zero-padded: 7 ms
  // becomes ".007".
  std::snprintf(buffer + n, sizeof buffer - n, ".%03d", static_cast<int>(millis));
  return buffer;
}

// Adds quotes but escapes nothing, so the name must already have passed TableNameProblem.
std::string QuotedTable(std::string_view table) { return "\"" + std::string(table) + "\""; }

// The order is shared with RecordFromValues and with sqlite::Write, which treats index 7 as the
// copies. A new or moved field has to change in all of them.
std::vector<std::string> RecordValues(const UsageRecord& r) {
  return {r.received,   r.user,       r.ip, r.action, r.fileName, r.printerName, r.printRange,
          std::to_string(r.copies), r.datetime, r.result};
}

UsageRecord RecordFromValues(const std::vector<std::string>& v) {
  UsageRecord r;
  // A row of any other width gives an empty record instead of reading past the end.
  if (v.size() != 10) return r;
  r.received = v[0];
  r.user = v[1];
  r.ip = v[2];
  r.action = v[3];
  r.fileName = v[4];
  r.printerName = v[5];
  r.printRange = v[6];
  // Text that is not a valid 32-bit number is read as 0 copies.
  r.copies = ParseInt32(v[7]).value_or(0);
  r.datetime = v[8];
  r.result = v[9];
  return r;
}

UsageLog::UsageLog(fs::path stateDir) : dir_(std::move(stateDir)), postgres_(std::make_unique<PostgresPool>()) {}

// Defined here because the header only declares PostgresPool, and unique_ptr needs the complete
// type to delete it.
UsageLog::~UsageLog() = default;

// SQLite gets a path inside the state folder and opens it anew for each call, while PostgreSQL
// requests share the one pool this object owns.
void UsageLog::Write(const LogDatabase& database, const UsageRecord& record) {
  if (database.IsSqlite()) {
    sqlite::Write(dir_ / database.database, database.table, record);
  } else {
    postgres_->Write(database, record);
  }
}

std::vector<UsageRecord> UsageLog::Newest(const LogDatabase& database, int count) {
  if (database.IsSqlite()) return sqlite::Newest(dir_ / database.database, database.table, count);
  return postgres_->Newest(database, count);
}

}  // namespace extsvc
