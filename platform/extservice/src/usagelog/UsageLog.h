// Usage records in the database that a server entry's log settings name:
// SQLite when the server is "sqlite" (the database is a file in the state
// folder), PostgreSQL otherwise. Every value is a bound parameter; the table
// name is a checked plain identifier, quoted. A missing table is created with
//   id, received, user_name, ip, action, file_name, printer_name,
//   print_range, copies, datetime, result
// (received: the service's UTC clock when the record came; the rest are the
// request's fields as sent).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace extsvc {

namespace fs = std::filesystem;

struct UsageRecord {
  std::string received;  // UTC, "YYYY-MM-DD HH:MM:SS.mmm"
  std::string user;
  std::string ip;
  std::string action;
  std::string fileName;
  std::string printerName;
  std::string printRange;
  int32_t copies = 0;
  std::string datetime;
  std::string result;
};

// The log settings of one server entry.
struct LogDatabase {
  std::string server;    // "sqlite", or host, host:port, [IPv6]:port, or a socket folder /path[:port]
  std::string database;  // for SQLite a plain file name inside the state folder
  std::string table;
  std::string user;
  std::string password;  // never part of a message

  bool IsSqlite() const;
  // For messages: where the records go, without the password.
  std::string Describe() const;
};

// A database that cannot be reached, or that refused the statement. The
// text is for the operator: it names the database, never the password.
struct UsageLogError : std::runtime_error {
  enum class Kind { Unreachable, Refused };
  UsageLogError(Kind kind, const std::string& what) : std::runtime_error(what), kind(kind) {}
  Kind kind;
};

constexpr size_t kMaxTableNameLength = 63;  // PostgreSQL's limit for names

// Why the text cannot name a table (letters, digits and underscores, at most
// 63 of them, not starting with a digit); nullopt when it can.
std::optional<std::string> TableNameProblem(std::string_view table);
// Why the settings cannot be used as they stand; nullopt when they can.
std::optional<std::string> LogDatabaseProblem(const LogDatabase& database);
// The same for settings still being made: values not set yet pass.
std::optional<std::string> LogSettingsProblem(const LogDatabase& database);

// The service's clock now, as `UsageRecord::received` holds it.
std::string UtcNowText();

class PostgresPool;

// Writes records and reads them back. Safe to use from many threads at once.
class UsageLog {
 public:
  explicit UsageLog(fs::path stateDir);
  ~UsageLog();
  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;

  // Commits the record before it returns; throws UsageLogError. The settings
  // must have passed LogDatabaseProblem.
  void Write(const LogDatabase& database, const UsageRecord& record);
  // The newest `count` records, oldest first; none while the database or
  // the table does not exist.
  std::vector<UsageRecord> Newest(const LogDatabase& database, int count);

 private:
  fs::path dir_;
  std::unique_ptr<PostgresPool> postgres_;
};

}  // namespace extsvc
