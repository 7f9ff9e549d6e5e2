// PostgreSQL through libpq. Connections are made from separate keyword
// values (never a connection string built from text), kept open between
// requests, and checked before a kept one is used again, so that a record is
// never sent twice over a connection that died while it waited.
#include <libpq-fe.h>

#include <algorithm>

#include "Backends.h"

namespace extsvc {
namespace {

using Kind = UsageLogError::Kind;

constexpr size_t kIdlePerDatabase = 8;
constexpr const char* kConnectTimeoutSeconds = "10";
// Below the plug-in's transport time-out, so that the answer still reaches it.
constexpr const char* kStatementOptions = "-c statement_timeout=20000";
constexpr const char* kUndefinedTable = "42P01";

std::string Key(const LogDatabase& d) {
  // The password belongs to the key: a new password means new connections.
  return d.server + '\n' + d.database + '\n' + d.user + '\n' + d.password;
}

std::string Trimmed(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  return text;
}

[[noreturn]] void Fail(Kind kind, const LogDatabase& d, const std::string& what, const char* message) {
  throw UsageLogError(kind, "PostgreSQL database " + d.database + " on " + d.server + ": " + what + ": " +
                                Trimmed(message));
}

PGconn* Connect(const LogDatabase& d) {
  std::string host;
  std::string port;
  SplitPostgresServer(d.server, &host, &port);
  std::vector<const char*> keys = {"host",     "dbname", "user",        "password", "connect_timeout",
                                   "options",  "client_encoding", "application_name"};
  std::vector<const char*> values = {host.c_str(),       d.database.c_str(), d.user.c_str(), d.password.c_str(),
                                     kConnectTimeoutSeconds, kStatementOptions,  "UTF8",         "quelt_extservice"};
  if (!port.empty()) {
    keys.push_back("port");
    values.push_back(port.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // expand_dbname 0: the database name is a name, never read as settings.
  PGconn* connection = PQconnectdbParams(keys.data(), values.data(), 0);
  if (!connection) throw UsageLogError(Kind::Unreachable, "PostgreSQL: out of memory");
  if (PQstatus(connection) != CONNECTION_OK) {
    const std::string message = Trimmed(PQerrorMessage(connection));
    PQfinish(connection);
    Fail(Kind::Unreachable, d, "cannot connect", message.c_str());
  }
  return connection;
}

// A kept connection that still answers.
bool Alive(PGconn* connection) {
  if (PQstatus(connection) != CONNECTION_OK) return false;
  PGresult* result = PQexec(connection, "");
  const bool ok = result && PQresultStatus(result) == PGRES_EMPTY_QUERY;
  PQclear(result);
  return ok;
}

class Result {
 public:
  explicit Result(PGresult* result) : result_(result) {}
  ~Result() { PQclear(result_); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  PGresult* get() const { return result_; }
  bool Ok() const {
    const ExecStatusType status = result_ ? PQresultStatus(result_) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }
  std::string State() const {
    const char* state = result_ ? PQresultErrorField(result_, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
  }

 private:
  PGresult* result_;
};

Result Exec(PGconn* connection, const std::string& sql, const std::vector<std::string>& params = {}) {
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  return Result(PQexecParams(connection, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
}

// Failures of a statement: the connection lost is a database that cannot be
// reached, anything else a refusal.
[[noreturn]] void FailStatement(PGconn* connection, const LogDatabase& d, const std::string& what) {
  Fail(PQstatus(connection) == CONNECTION_OK ? Kind::Refused : Kind::Unreachable, d, what,
       PQerrorMessage(connection));
}

bool TableExists(PGconn* connection, const LogDatabase& d) {
  Result found = Exec(connection, "SELECT to_regclass($1::text) IS NOT NULL", {QuotedTable(d.table)});
  if (!found.Ok() || PQntuples(found.get()) != 1) FailStatement(connection, d, "cannot look for the table");
  return std::string(PQgetvalue(found.get(), 0, 0)) == "t";
}

// Made only when missing, so that a table an administrator made for a user
// allowed only to insert serves as it is. Concurrent creators take turns.
void CreateTable(PGconn* connection, const LogDatabase& d) {
  if (TableExists(connection, d)) return;
  const std::string quoted = QuotedTable(d.table);
  const std::string steps[] = {
      "BEGIN",
      "SELECT pg_advisory_xact_lock(hashtext('quelt_extservice usage table ' || $1::text))",
      "CREATE TABLE IF NOT EXISTS " + quoted +
          " (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, received timestamptz NOT NULL, "
          "user_name text NOT NULL, ip text NOT NULL, action text NOT NULL, file_name text NOT NULL, "
          "printer_name text NOT NULL, print_range text NOT NULL, copies integer NOT NULL, "
          "datetime text NOT NULL, result text NOT NULL)",
      "COMMIT"};
  for (const std::string& step : steps) {
    Result done = step.find("$1") != std::string::npos ? Exec(connection, step, {quoted}) : Exec(connection, step);
    if (!done.Ok()) {
      const std::string message = Trimmed(PQerrorMessage(connection));
      Exec(connection, "ROLLBACK");
      Fail(PQstatus(connection) == CONNECTION_OK ? Kind::Refused : Kind::Unreachable, d, "cannot create the table",
           message.c_str());
    }
  }
}

}  // namespace

// One connection taken from the pool for the life of a request; given back
// only when it is still sound.
class PostgresPool::Lease {
 public:
  Lease(PostgresPool& pool, const LogDatabase& database) : pool_(pool), key_(Key(database)) {
    bool reused = false;
    connection_ = pool.Take(database, key_, &reused);
    if (reused && !Alive(connection_)) {
      PQfinish(connection_);
      connection_ = nullptr;
      connection_ = Connect(database);
    }
  }
  ~Lease() {
    if (!connection_) return;
    if (PQstatus(connection_) == CONNECTION_OK && PQtransactionStatus(connection_) == PQTRANS_IDLE) {
      pool_.Give(key_, connection_);
    } else {
      PQfinish(connection_);
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  PGconn* get() const { return connection_; }
  const std::string& key() const { return key_; }

 private:
  PostgresPool& pool_;
  std::string key_;
  PGconn* connection_ = nullptr;
};

PostgresPool::~PostgresPool() {
  for (auto& [key, connections] : idle_) {
    for (PGconn* connection : connections) PQfinish(connection);
  }
}

PGconn* PostgresPool::Take(const LogDatabase& database, const std::string& key, bool* reused) {
  {
    std::lock_guard guard(mutex_);
    auto& idle = idle_[key];
    if (!idle.empty()) {
      PGconn* connection = idle.back();
      idle.pop_back();
      *reused = true;
      return connection;
    }
  }
  *reused = false;
  return Connect(database);
}

void PostgresPool::Give(const std::string& key, PGconn* connection) {
  std::lock_guard guard(mutex_);
  auto& idle = idle_[key];
  if (idle.size() < kIdlePerDatabase) {
    idle.push_back(connection);
    return;
  }
  PQfinish(connection);
}

bool PostgresPool::TableKnown(const std::string& key, const std::string& table) {
  std::lock_guard guard(mutex_);
  const auto& known = tables_[key];
  return std::find(known.begin(), known.end(), table) != known.end();
}

void PostgresPool::MarkTable(const std::string& key, const std::string& table, bool known) {
  std::lock_guard guard(mutex_);
  auto& tables = tables_[key];
  std::erase(tables, table);
  if (known) tables.push_back(table);
}

void PostgresPool::Write(const LogDatabase& database, const UsageRecord& record) {
  Lease lease(*this, database);
  PGconn* connection = lease.get();
  const std::string insert = "INSERT INTO " + QuotedTable(database.table) + " (" + std::string(kRecordColumns) +
                             ") VALUES ($1::text::timestamp AT TIME ZONE 'UTC', $2, $3, $4, $5, $6, $7, "
                             "$8::integer, $9, $10)";
  std::vector<std::string> values = RecordValues(record);
  for (int attempt = 0;; ++attempt) {
    if (!TableKnown(lease.key(), database.table)) {
      CreateTable(connection, database);
      MarkTable(lease.key(), database.table, true);
    }
    // A single statement outside a transaction: committed when it returns.
    Result done = Exec(connection, insert, values);
    if (done.Ok()) return;
    // The table went away since it was seen: nothing was written, so make it
    // again and write once more.
    if (done.State() == kUndefinedTable && attempt == 0) {
      MarkTable(lease.key(), database.table, false);
      continue;
    }
    FailStatement(connection, database, "cannot insert the record");
  }
}

std::vector<UsageRecord> PostgresPool::Newest(const LogDatabase& database, int count) {
  Lease lease(*this, database);
  PGconn* connection = lease.get();
  Result rows = Exec(connection,
                     "SELECT to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS'), user_name, ip, "
                     "action, file_name, printer_name, print_range, copies, datetime, result FROM " +
                         QuotedTable(database.table) + " ORDER BY id DESC LIMIT $1::integer",
                     {std::to_string(count)});
  if (!rows.Ok()) {
    if (rows.State() == kUndefinedTable) return {};
    FailStatement(connection, database, "cannot read the records");
  }
  std::vector<UsageRecord> records;
  for (int row = PQntuples(rows.get()) - 1; row >= 0; --row) {
    std::vector<std::string> values;
    for (int column = 0; column < 10; ++column) values.emplace_back(PQgetvalue(rows.get(), row, column));
    records.push_back(RecordFromValues(values));
  }
  return records;
}

}  // namespace extsvc
