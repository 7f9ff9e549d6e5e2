// The two databases behind UsageLog; only UsageLog.cpp calls them, with
// settings that passed LogDatabaseProblem.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "UsageLog.h"

struct pg_conn;

namespace extsvc {

// The record's columns after `id`, in the order of UsageRecord.
inline constexpr std::string_view kRecordColumns =
    "received, user_name, ip, action, file_name, printer_name, print_range, copies, datetime, result";

// A PostgreSQL server setting: host, host:port, [IPv6] or [IPv6]:port, an
// IPv6 address alone, or a socket folder /path with an optional :port.
// False when it is none of these.
bool SplitPostgresServer(std::string_view server, std::string* host, std::string* port);

// A checked table name as an SQL identifier.
std::string QuotedTable(std::string_view table);

// The record's values in column order, as text (copies in decimal).
std::vector<std::string> RecordValues(const UsageRecord& record);
// A record from its values in column order.
UsageRecord RecordFromValues(const std::vector<std::string>& values);

namespace sqlite {
// The database file is made (mode 0600) when missing.
void Write(const fs::path& file, const std::string& table, const UsageRecord& record);
std::vector<UsageRecord> Newest(const fs::path& file, const std::string& table, int count);
}  // namespace sqlite

// Open connections to PostgreSQL servers, a few kept per database between
// requests; each request has a connection of its own while it runs.
class PostgresPool {
 public:
  PostgresPool() = default;
  ~PostgresPool();
  PostgresPool(const PostgresPool&) = delete;
  PostgresPool& operator=(const PostgresPool&) = delete;

  void Write(const LogDatabase& database, const UsageRecord& record);
  std::vector<UsageRecord> Newest(const LogDatabase& database, int count);

 private:
  class Lease;
  pg_conn* Take(const LogDatabase& database, const std::string& key, bool* reused);
  void Give(const std::string& key, pg_conn* connection);
  bool TableKnown(const std::string& key, const std::string& table);
  void MarkTable(const std::string& key, const std::string& table, bool known);

  std::mutex mutex_;
  std::map<std::string, std::vector<pg_conn*>> idle_;      // by database
  std::map<std::string, std::vector<std::string>> tables_;  // tables known to exist, by database
};

}  // namespace extsvc
