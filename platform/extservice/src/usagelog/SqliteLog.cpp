// SQLite: one connection per request (opening is cheap, and a file that was
// moved or replaced is never written through a stale handle), WAL so that
// readers never block the writers, and a busy timeout so that concurrent
// writers wait for each other instead of failing.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "Backends.h"

namespace extsvc::sqlite {
namespace {

// A statement that still finds the database locked after these ten seconds fails, and the caller
// gets a UsageLogError.
constexpr int kBusyTimeoutMs = 10000;

using Kind = UsageLogError::Kind;

// Owns one SQLite handle for the length of a request. It cannot be copied, since a second owner
// would close the same handle again. Any Statement made from it keeps a reference, so the
// connection must be declared first and outlive it.
class Connection {
 public:
  Connection(const fs::path& file, int flags) : file_(file) {
    // No SQLITE_OPEN_CREATE is passed here, so a missing file is an error unless the caller's
    // flags add it; Write therefore calls MakeFile first.
    const int rc = sqlite3_open_v2(file.c_str(), &db_, flags | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE, nullptr);
    if (rc != SQLITE_OK) Fail(Kind::Unreachable, "cannot open");
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~Connection() { sqlite3_close_v2(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Handle() const { return db_; }

  // The kind tells the caller how to read a failure: Refused by default, Unreachable where the
  // statement fails for want of access, as with the lock taken by BEGIN IMMEDIATE.
  void Exec(const std::string& sql, Kind kind = Kind::Refused) {
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail(kind, "cannot run a statement");
  }

  [[noreturn]] void Fail(Kind kind, const std::string& what) const {
    // SQLite leaves the handle null only when it could not allocate one, and then there is no
    // connection to ask for a message.
    const char* message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    throw UsageLogError(kind, "SQLite database " + file_.filename().string() + ": " + what + ": " + message);
  }

 private:
  fs::path file_;
  sqlite3* db_ = nullptr;
};

// One prepared statement, finalized when it leaves its scope. Parameters are bound from index 1,
// while result columns are read from 0.
class Statement {
 public:
  Statement(Connection& connection, const std::string& sql) : connection_(connection) {
    if (sqlite3_prepare_v2(connection.Handle(), sql.c_str(), -1, &statement_, nullptr) != SQLITE_OK) {
      connection.Fail(Kind::Refused, "cannot prepare a statement");
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void Bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may
    // change or go away before Step.
    if (sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      connection_.Fail(Kind::Refused, "cannot bind a value");
  }
  void Bind(int index, int64_t value) {
    if (sqlite3_bind_int64(statement_, index, value) != SQLITE_OK) connection_.Fail(Kind::Refused, "cannot bind a value");
  }
  // True while there is a row.
  bool Step() {
    const int rc = sqlite3_step(statement_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) connection_.Fail(Kind::Refused, "a statement failed");
    return false;
  }
  std::string Text(int column) const {
    // The text is fetched before its length, because the fetch may convert the value (the integer
    // copies column becomes "3", say) and the byte count must describe the converted form. NULL is
    // read as an empty string.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement_, column))) : std::string();
  }

 private:
  Connection& connection_;
  sqlite3_stmt* statement_ = nullptr;
};

// The insert never names id, so SQLite assigns it as the row's key; Newest relies on it for the
// order of the records.
std::string CreateTableSql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + QuotedTable(table) +
         " (id INTEGER PRIMARY KEY, received TEXT NOT NULL, user_name TEXT NOT NULL, ip TEXT NOT NULL, "
         "action TEXT NOT NULL, file_name TEXT NOT NULL, printer_name TEXT NOT NULL, print_range TEXT NOT NULL, "
         "copies INTEGER NOT NULL, datetime TEXT NOT NULL, result TEXT NOT NULL)";
}

// The file is made by the service, readable by its owner only; SQLite gives
// its journal files the same mode. A folder or a link in its place is not
// followed.
void MakeFile(const fs::path& file) {
  // There is no O_TRUNC, so a database that already exists keeps its content. The mode applies
  // only when this call creates the file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    throw UsageLogError(Kind::Unreachable,
                        "SQLite database " + file.filename().string() + ": cannot open: " + std::strerror(errno));
  }
  ::close(fd);
}

// Switching a new file to WAL needs it to itself for a moment.
std::mutex g_journalModeMutex;

}  // namespace

void Write(const fs::path& file, const std::string& table, const UsageRecord& record) {
  MakeFile(file);
  Connection db(file, SQLITE_OPEN_READWRITE);
  {
    std::lock_guard guard(g_journalModeMutex);
    Statement mode(db, "PRAGMA journal_mode=WAL");
    if (!mode.Step() || mode.Text(0) != "wal") db.Fail(Kind::Unreachable, "cannot use a write-ahead log");
  }
  // IMMEDIATE takes the write lock at once, so waiting for other writers happens here rather than
  // halfway through the transaction. It stands outside the try because a failed BEGIN leaves
  // nothing to roll back.
  db.Exec("BEGIN IMMEDIATE", Kind::Unreachable);
  try {
    // The table is created in the same transaction as the insert, so a failed first write leaves
    // no empty table behind.
    db.Exec(CreateTableSql(table));
    Statement insert(db, "INSERT INTO " + QuotedTable(table) + " (" + std::string(kRecordColumns) +
                             ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    const std::vector<std::string> values = RecordValues(record);
    for (size_t i = 0; i < values.size(); ++i) {
      // Values are counted from 0 and parameters from 1, so values[7], the copies, belongs to ?8.
      // It is bound as a number from the record instead of the text RecordValues made.
      if (i == 7) {
        insert.Bind(8, static_cast<int64_t>(record.copies));
      } else {
        insert.Bind(static_cast<int>(i + 1), values[i]);
      }
    }
    insert.Step();
    db.Exec("COMMIT");
  } catch (...) {
    // The result is ignored on purpose: the error that led here is the one to report, and it is
    // rethrown below.
    sqlite3_exec(db.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

std::vector<UsageRecord> Newest(const fs::path& file, const std::string& table, int count) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(file, ec);
  if (!fs::exists(status)) return {};
  // The status was taken without following links, so a link is rejected here even when it points
  // to a regular file.
  if (!fs::is_regular_file(status)) {
    throw UsageLogError(Kind::Unreachable, "SQLite database " + file.filename().string() + ": cannot open: not a file");
  }
  Connection db(file, SQLITE_OPEN_READWRITE);
  {
    // Preparing the select would fail on a missing table, so its existence is looked up first and
    // a missing one gives an empty list.
    Statement exists(db, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    exists.Bind(1, table);
    if (!exists.Step()) return {};
  }
  Statement select(db, "SELECT " + std::string(kRecordColumns) + " FROM " + QuotedTable(table) +
                           " ORDER BY id DESC LIMIT ?1");
  select.Bind(1, static_cast<int64_t>(count));
  std::vector<UsageRecord> records;
  while (select.Step()) {
    std::vector<std::string> values;
    for (int column = 0; column < 10; ++column) values.push_back(select.Text(column));
    records.push_back(RecordFromValues(values));
  }
  // The query has to sort downwards for LIMIT to keep the latest rows. With ids 1 to 5 and a count
  // of 2 it yields 5, 4, which becomes 4, 5 here.
  std::reverse(records.begin(), records.end());
  return records;
}

}  // namespace extsvc::sqlite
