// LogUserOperation into the real databases (SQLite in the state folder, and
// a PostgreSQL cluster of the test's own), GetLogInfoCount, and the `usage`
// command that reads the records back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "DatabaseTestSupport.h"
#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

namespace fs = std::filesystem;

// Holds none of ; { } = and so can stand unbraced in ConnectionInfo. Tests also search the
// service's and the tool's output for it, so it has to be text that would not turn up there by
// chance.
constexpr char kPassword[] = "Hunter2-Secret!";
constexpr char kTableMessage[] =
    "The table name is not a plain identifier: letters, digits and underscores, at most 63 of them, not starting "
    "with a digit.";
// The order is shared by the SELECT in Records and the key list in Values. Rows are compared with
// those values position by position, so a change here needs the same change there.
const std::string kColumns =
    "user_name, ip, action, file_name, printer_name, print_range, copies, datetime, result";

// The plug-in's connection text for a log database (values without ; { } =).
std::string ConnectionInfo(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password) {
  // The three bytes after SERVER are the UTF-8 form of the fullwidth equals sign U+FF1D; the other
  // fields take the ASCII one. The service compares this strictly: a request with a plain equals
  // after SERVER is refused in RecordsGoOnlyToTheDatabaseTheRequestNames.
  return "SERVER\xEF\xBC\x9D" + server + ";DATABASE=" + database + ";UID=" + user + ";PWD=" + password;
}

// A usage record's request attributes, with some replaced.
Attributes Record(const Attributes& changes = {}) {
  // Defaults that are accepted as they stand, so a test names only the fields it cares about.
  Attributes record = {{"User", "bob@example.com"}, {"IP", "10.1.2.3"},       {"Action", "Printed"},
                       {"FileName", "report.pdf"},  {"PrinterName", "Office"}, {"PrintRange", "1-3"},
                       {"Copies", "2"},             {"Datetime", "2024-03-07 09:05:00"}, {"Result", "Success"}};
  for (const auto& [key, value] : changes) {
    auto at = std::find_if(record.begin(), record.end(), [&](const auto& p) { return p.first == key; });
    // A key that is not among the nine is dropped without a word; changes replace values but never
    // add attributes or alter their order.
    if (at != record.end()) at->second = value;
  }
  return record;
}

// The record's values in the table's column order after `received`.
std::vector<std::string> Values(const Attributes& record) {
  std::vector<std::string> values;
  // Walks the keys in column order rather than trusting the record's own order. A key absent from
  // the record would shorten the result and shift the later values.
  for (const char* key : {"User", "IP", "Action", "FileName", "PrinterName", "PrintRange", "Copies", "Datetime",
                          "Result"}) {
    for (const auto& [k, v] : record) {
      if (k == key) values.push_back(v);
    }
  }
  return values;
}

// The zero-padded form runs from the largest unit to the smallest, so comparing two such strings
// as text compares the times. It matches the form Records gives the received column.
std::string UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// A state file replaced as a whole, so that the service sees the change.
void WriteState(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the rename. The rename then swaps it in under the final name, so a reader finds
  // the old text or the new one, never half of it.
  std::ofstream(path + ".new", std::ios::trunc) << text;
  fs::rename(path + ".new", path);
}

// A value in the state file's quoted form.
std::string Quoted(const std::string& value) {
  // Only the quote and the backslash are escaped, each by a backslash in front: Usage"; becomes
  // "Usage\";". Other bytes, UTF-8 ones included, pass through unchanged.
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

enum class Backend { Sqlite, Postgres };

// Becomes the last part of the test's name, as in Databases/UsageLogTest.<test>/SQLite. GoogleTest
// accepts only letters, digits and underscores here.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "SQLite" : "PostgreSQL";
}

// Runs each TEST_P once per backend. SetUp picks server_, database_ and user_; Configure stores
// them as the service's settings and Connection puts the same three into requests, so a record
// sent by Log matches the configured log. A test has to call Configure and then Start before it
// logs.
class UsageLogTest : public ServiceFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    if (GetParam() == Backend::Sqlite) {
      server_ = "sqlite";
      database_ = "usage.db";
      user_ = "rms";
      return;
    }
    PgCluster& pg = PgCluster::Shared();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // cluster that did not start.
    ASSERT_TRUE(pg.Running()) << pg.Problem();
    // Roles belong to the whole cluster, which the tests of one run share.
    static int made = 0;
    // Gives each PostgreSQL test a database and role of its own: rmslog1 with rms1, then rmslog2
    // with rms2. Without the counter the second test would meet the first one's role and rows.
    ++made;
    database_ = "rmslog" + std::to_string(made);
    user_ = "rms" + std::to_string(made);
    pg.CreateLogDatabase(database_, user_, kPassword);
    server_ = pg.Server();
  }

  bool Postgres() const { return GetParam() == Backend::Postgres; }

  // Stores the settings through the service's own command. The password goes in on standard input,
  // so it does not appear among the arguments.
  void Configure(const std::string& table = "Usage") {
    Admin({"server", "--log-status", "1", "--log-server", server_, "--log-database", database_, "--log-table", table,
           "--log-user", user_, "--log-password-stdin"},
          kPassword);
  }
  std::string Connection() const { return ConnectionInfo(server_, database_, user_, kPassword); }

  // The connection and table come first, then the record's fields. It only reads the fixture's
  // members, which lets the concurrency test call it from many threads.
  Answer Log(const Attributes& record = Record(), const std::string& table = "Usage") {
    Attributes attributes = {{"ConnectionInfo", Connection()}, {"Table", table}};
    attributes.insert(attributes.end(), record.begin(), record.end());
    return Call("LogUserOperation", attributes);
  }

  // The table's rows in the order written: received (UTC, to the second),
  // then the record's fields.
  Rows Records(const std::string& table = "Usage") {
    // Sorted by id because several records can share one second of received. A query that fails
    // yields no rows, so a test notices it through its row count.
    if (Postgres()) {
      return PgCluster::Shared()
          .Query(database_, "SELECT to_char(received AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), " + kColumns +
                                " FROM \"" + table + "\" ORDER BY id")
          .value_or(Rows{});
    }
    // The first 19 characters are the date and time to the second, "YYYY-MM-DD HH:MM:SS"; whatever
    // follows is cut off so that the text compares with UtcNow.
    return SqliteQuery(StateFile(database_),
                       "SELECT substr(received, 1, 19), " + kColumns + " FROM \"" + table + "\" ORDER BY id");
  }
  // The names of the tables of the log database; none when it does not exist.
  std::vector<std::string> Tables() {
    Rows rows;
    // Restricting the query to the public schema leaves out PostgreSQL's own catalog tables, which
    // would otherwise be listed too.
    if (Postgres()) {
      rows = PgCluster::Shared()
                 .Query(database_, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1")
                 .value_or(Rows{});
    } else if (fs::exists(StateFile(database_))) {
      rows = SqliteQuery(StateFile(database_), "SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY 1");
    }
    std::vector<std::string> names;
    for (const auto& row : rows) names.push_back(row[0]);
    return names;
  }

  // Takes the database away from the service, and gives it back.
  void TakeDatabaseDown() {
    // This stops the cluster for the whole run, not just for one database, so a test that calls it
    // has to call BringDatabaseBack before the next test needs PostgreSQL.
    if (Postgres()) {
      PgCluster::Shared().Stop();
      return;
    }
    // Moving the file away is not enough, since SQLite can create a missing database and the
    // record would then land in a fresh file. A folder under the same name makes the open fail
    // instead.
    fs::rename(StateFile(database_), StateFile(database_ + ".away"));
    fs::create_directory(StateFile(database_));
  }
  void BringDatabaseBack() {
    if (Postgres()) {
      // A failed assertion returns from this helper only; the calling test is marked failed but
      // goes on.
      ASSERT_TRUE(PgCluster::Shared().Start()) << PgCluster::Shared().Problem();
      return;
    }
    // The folder has to go first, because a file cannot be renamed over a directory. The remove
    // succeeds only while the folder is empty.
    fs::remove(StateFile(database_));
    fs::rename(StateFile(database_ + ".away"), StateFile(database_));
  }

  std::string server_;
  std::string database_;
  std::string user_;
};

INSTANTIATE_TEST_SUITE_P(Databases, UsageLogTest, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         BackendName);

TEST_P(UsageLogTest, EachRecordIsOneRowHoldingTheFieldsExactlyAsSent) {
  Configure();
  Start();
  // Quotes, backslashes, semicolons and SQL fragments would break or extend a statement built by
  // joining text. They have to come back byte for byte, and the datetime is kept as the text sent
  // even when it is no valid time.
  const Attributes tricky =
      Record({{"User", "o'brien\"; DROP TABLE \"Usage\"; --@example.com"},
              {"FileName", "Plan \xC3\xA9t\xC3\xA9 'draft'; DELETE FROM Usage;.pdf"},
              {"PrinterName", "Office \"Laser\" \\\\srv\\q"},
              {"PrintRange", "1-3;5"},
              {"Datetime", "2024-03-07 09:05:00'); --"},
              {"Result", "Fail"}});
  // The two clock readings bracket both calls. All the times are cut to whole seconds, so received
  // may equal either bound and the comparisons below allow that.
  const std::string before = UtcNow();
  const Answer first = Log();
  ASSERT_EQ(first.Result(), 1) << first.Attr("ErrorDes") << "\n" << service_->Stderr();
  EXPECT_EQ(first.order, (std::vector<std::string>{"Method", "ErrorCode", "Result", "ErrorDes"}));
  ASSERT_EQ(Log(tricky).Result(), 1);
  const std::string after = UtcNow();

  const Rows rows = Records();
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(rows[i][0], before);
    EXPECT_LE(rows[i][0], after);
    // Skips received, which the service sets itself and which the bounds above have checked.
    EXPECT_EQ(std::vector<std::string>(rows[i].begin() + 1, rows[i].end()), Values(i == 0 ? Record() : tricky));
  }
  // Shows that the DROP TABLE inside the user name stayed data.
  EXPECT_EQ(Tables(), std::vector<std::string>{"Usage"});
  if (!Postgres()) {
    struct stat st {};
    ASSERT_EQ(stat(StateFile(database_).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type. Only the owner may read or write
    // the log.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_P(UsageLogTest, RecordsGoOnlyToTheDatabaseTheRequestNames) {
  Configure();
  Start();
  // One accepted record makes the table exist, so the final count of 1 shows that the refused
  // requests added nothing to it.
  ASSERT_EQ(Log().Result(), 1);
  struct Case {
    const char* what;
    std::string connection;
    std::string table;
  } refused[] = {
      {"wrong password", ConnectionInfo(server_, database_, user_, "guess"), "Usage"},
      {"other table", Connection(), "Other"},
      {"other database", ConnectionInfo(server_, "elsewhere", user_, kPassword), "Usage"},
      {"other server", ConnectionInfo("db.example.com", database_, user_, kPassword), "Usage"},
      {"plain equals after SERVER",
       "SERVER=" + server_ + ";DATABASE=" + database_ + ";UID=" + user_ + ";PWD=" + kPassword, "Usage"},
      {"no connection", "", "Usage"},
  };
  // Each case gets the same answer, whether the password, table, database or server is wrong, so
  // the reply does not tell the caller which part failed to match.
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Attributes attributes = {{"ConnectionInfo", c.connection}, {"Table", c.table}};
    const Attributes record = Record();
    attributes.insert(attributes.end(), record.begin(), record.end());
    const Answer r = Call("LogUserOperation", attributes);
    EXPECT_EQ(r.Result(), 0);
    EXPECT_EQ(r.ErrorCode(), -1);
    EXPECT_EQ(r.Attr("ErrorDes"), "The usage log named in the request is not this service's.");
  }
  EXPECT_EQ(Records().size(), 1u) << "refused records are not written";
  EXPECT_EQ(Tables(), std::vector<std::string>{"Usage"});
}

TEST_P(UsageLogTest, TableNamesThatAreNotPlainIdentifiersAreRefusedAndWriteNothingAnywhere) {
  // The 64 letters are one over the limit of 63; 1Usage breaks the rule on the first character,
  // and the name with an umlaut shows that only ASCII letters count.
  const std::vector<std::string> names = {
      "Usage\"; DROP TABLE x; --", "Usage'", "Usage;", "Usage Log", "Usage DROP TABLE Usage", "Usage--",
      "Usage/*", "1Usage", std::string(64, 'a'), "Us\xC3\xA4ge", "[Usage]"};
  // The service's own command takes none of them...
  Admin({"server", "--log-status", "1", "--log-server", server_, "--log-database", database_, "--log-user", user_,
         "--log-password-stdin"},
        kPassword);
  // Kept for three uses: to show that refused commands change nothing, as the template for the
  // edited states, and to restore the settings at the end.
  const std::string state = ReadFileText(StateFile("state.ini"));
  for (const std::string& name : names) {
    const ToolRun run = RunTool({"server", "--state", dirs_.state, "--log-table", name});
    EXPECT_EQ(run.exitCode, 2) << name;
    EXPECT_NE(run.err.find(kTableMessage), std::string::npos) << run.err;
  }
  EXPECT_EQ(ReadFileText(StateFile("state.ini")), state);

  // ...nor does a request for one, even when an edited state names it.
  Start();
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // Splices one line: the text before log_table, the new setting, then everything after the old
    // line's newline. This relies on the saved state having a log_table line even though no table
    // was set.
    const size_t line = state.find("log_table");
    WriteState(StateFile("state.ini"), state.substr(0, line) + "log_table = " + Quoted(name) + "\n" +
                                           state.substr(state.find('\n', line) + 1));
    // The request names the same table as the edited state, so the two agree and the refusal can
    // only come from the check of the name itself.
    const Answer r = Log(Record(), name);
    EXPECT_EQ(r.Result(), 0);
    EXPECT_EQ(r.ErrorCode(), -1);
    EXPECT_EQ(r.Attr("ErrorDes"), kTableMessage);
  }
  EXPECT_EQ(Log(Record(), "").Attr("ErrorDes"), "The usage log names no table.");
  EXPECT_TRUE(Tables().empty());
  if (!Postgres()) {
    // Not even an empty database file may appear, which shows that the name is checked before
    // SQLite opens anything.
    EXPECT_FALSE(fs::exists(StateFile(database_)));
  }
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dirs_.state)) files.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  // The running service's own files only ("address" while it listens).
  EXPECT_EQ(files, (std::vector<std::string>{"address", "secret.key", "signing-key.pem", "state.ini", "state.lock"}));

  // A plain name that reads like a keyword is only a name.
  WriteState(StateFile("state.ini"), state);
  Admin({"server", "--log-table", "select"});
  // SELECT is a reserved word in SQL, so this works only if the service quotes the table name in
  // its statements.
  ASSERT_EQ(Log(Record(), "select").Result(), 1);
  EXPECT_EQ(Records("select").size(), 1u);
}

TEST_P(UsageLogTest, SixtyFourConcurrentRecordsLeaveSixtyFourRows) {
  Configure();
  Start();
  constexpr int kCalls = 64;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and no lock is needed.
  // The -99 stands out from a real answer if a thread never stores one.
  std::vector<int> results(kCalls, -99);
  std::atomic<int> ready{0};
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // A starting gate: each thread counts itself in and then yields until all 64 have arrived,
      // so that the calls overlap instead of following one another as the threads are created.
      ++ready;
      while (ready.load() < kCalls) std::this_thread::yield();
      results[i] = Log(Record({{"User", "user" + std::to_string(i) + "@example.com"}})).Result();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), kCalls) << service_->Stderr();
  // Sixty-four rows with sixty-four different users mean that each record was written exactly
  // once; the row count alone would miss one record doubled and another lost. Column 0 is
  // received, so the user is in column 1.
  std::set<std::string> users;
  for (const auto& row : Records()) users.insert(row[1]);
  EXPECT_EQ(Records().size(), static_cast<size_t>(kCalls));
  EXPECT_EQ(users.size(), static_cast<size_t>(kCalls));
}

TEST_P(UsageLogTest, ADatabaseThatIsDownAnswersAFailureAndTakesRecordsAgainOnceBack) {
  Configure();
  Start();
  ASSERT_EQ(Log(Record({{"User", "first@example.com"}})).Result(), 1);
  TakeDatabaseDown();
  // This record is refused and not kept for later: after the database returns, the table holds
  // only the first and the third.
  const Answer down = Log(Record({{"User", "lost@example.com"}}));
  EXPECT_EQ(down.Result(), 0);
  EXPECT_EQ(down.ErrorCode(), -1);
  EXPECT_EQ(down.Attr("ErrorDes"), "The usage database cannot be reached.");
  BringDatabaseBack();
  // The same service process has to recover without a restart, even though it had already written
  // to the database before the outage.
  const Answer back = Log(Record({{"User", "again@example.com"}}));
  EXPECT_EQ(back.Result(), 1) << back.Attr("ErrorDes") << "\n" << service_->Stderr();
  const Rows rows = Records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1], "first@example.com");
  EXPECT_EQ(rows[1][1], "again@example.com");
  // Stopped before its error output is examined, so that the output is complete.
  ASSERT_EQ(service_->Stop(), 0);
  // The operator learns which database failed, never its password.
  EXPECT_NE(service_->Stderr().find(database_), std::string::npos) << service_->Stderr();
  EXPECT_EQ(service_->Stderr().find(kPassword), std::string::npos);
}

TEST_P(UsageLogTest, UsageCommandPrintsTheNewestRecordsOldestFirst) {
  Configure();
  // Run before the service has written anything. A configured log without records is a success
  // with empty output, not an error.
  const ToolRun empty = RunTool({"usage", "--state", dirs_.state});
  EXPECT_EQ(empty.exitCode, 0) << empty.err;
  EXPECT_EQ(empty.out, "") << "no records before the first";
  Start();
  for (const char* user : {"a@example.com", "b@example.com", "c@example.com"})
    ASSERT_EQ(Log(Record({{"User", user}, {"FileName", "Plan \"A\";\tv2.pdf"}})).Result(), 1);

  const ToolRun all = RunTool({"usage", "--state", dirs_.state});
  ASSERT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.err, "");
  const size_t a = all.out.find("user = a@example.com\n");
  const size_t c = all.out.find("user = c@example.com\n");
  ASSERT_NE(a, std::string::npos) << all.out;
  ASSERT_NE(c, std::string::npos) << all.out;
  EXPECT_LT(a, c);
  // Compares only the date, the first 10 characters, because the test does not know the exact
  // second at which the record was received.
  EXPECT_NE(all.out.find("[record]\nreceived = " + UtcNow().substr(0, 10)), std::string::npos) << all.out;
  // The file name was sent with quotes, a semicolon and a tab. It is printed in quotes, with the
  // inner quotes escaped and the tab written as \t, so a record's field stays on one line; plain
  // values are printed bare.
  const std::vector<std::string> lines = {"server = " + server_,
                                          "database = " + database_,
                                          "table = Usage",
                                          "ip = 10.1.2.3",
                                          "action = Printed",
                                          "file = \"Plan \\\"A\\\";\\tv2.pdf\"",
                                          "printer = Office",
                                          "print_range = 1-3",
                                          "copies = 2",
                                          "datetime = 2024-03-07 09:05:00",
                                          "result = Success"};
  for (const std::string& line : lines) {
    // The newline on both sides makes the match a whole line, so "copies = 2" would not be
    // satisfied by "copies = 20".
    EXPECT_NE(all.out.find("\n" + line + "\n"), std::string::npos) << line << "\n" << all.out;
  }
  EXPECT_EQ(all.out.find(kPassword), std::string::npos);

  // Of a, b and c the last two are b and c. The limit picks the newest records, yet they are still
  // printed oldest first.
  const ToolRun newest = RunTool({"usage", "--state", dirs_.state, "--last", "2"});
  ASSERT_EQ(newest.exitCode, 0) << newest.err;
  EXPECT_EQ(newest.out.find("a@example.com"), std::string::npos) << newest.out;
  EXPECT_LT(newest.out.find("b@example.com"), newest.out.find("c@example.com"));

  TakeDatabaseDown();
  const ToolRun down = RunTool({"usage", "--state", dirs_.state});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.out, "");
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // message begins with the tool's prefix.
  EXPECT_EQ(down.err.rfind("quelt_extservice: usage: ", 0), 0u) << down.err;
  EXPECT_NE(down.err.find(database_), std::string::npos) << down.err;
  EXPECT_EQ(down.err.find(kPassword), std::string::npos) << down.err;
  BringDatabaseBack();
}

// ---- the parts that do not depend on the database

class UsageLogSettingsTest : public ServiceFixture {};

TEST_F(UsageLogSettingsTest, LogInfoCountSaysWhetherTheServiceLogs) {
  Start();
  const Answer off = Call("GetLogInfoCount");
  EXPECT_EQ(off.Result(), 0);
  EXPECT_EQ(off.ErrorCode(), -1);
  // The settings change while the service runs, and the next call already reports them; no restart
  // is needed.
  Admin({"server", "--log-status", "1", "--log-server", "sqlite", "--log-database", "usage.db", "--log-table",
         "Usage", "--log-user", "rms"});
  const Answer on = Call("GetLogInfoCount");
  EXPECT_EQ(on.Result(), 1);
  EXPECT_EQ(on.order, (std::vector<std::string>{"Method", "ErrorCode", "Result", "ErrorDes"}));
}

TEST_F(UsageLogSettingsTest, ValuesThatCouldAddFieldsComeInBraces) {
  Admin({"server", "--log-status", "1", "--log-server", "sqlite", "--log-database", "usage.db", "--log-table",
         "Usage", "--log-user", " r=ms ", "--log-password-stdin"},
        "a;b}c\n");
  Start();
  const Attributes record = Record();
  // A value in braces keeps its semicolons, equals signs and outer blanks, and a closing brace
  // inside it is doubled: a;b}c becomes {a;b}}c}. The newline that ended the password on standard
  // input is not part of it.
  Attributes quoted = {{"ConnectionInfo", "SERVER\xEF\xBC\x9Dsqlite;DATABASE=usage.db;UID={ r=ms };PWD={a;b}}c}"},
                       {"Table", "Usage"}};
  quoted.insert(quoted.end(), record.begin(), record.end());
  EXPECT_EQ(Call("LogUserOperation", quoted).Result(), 1);
  // The same values without braces do not match the configured log, so this record is refused and
  // the count below stays at 1.
  Attributes bare = {{"ConnectionInfo", ConnectionInfo("sqlite", "usage.db", " r=ms ", "a;b}c")}, {"Table", "Usage"}};
  bare.insert(bare.end(), record.begin(), record.end());
  EXPECT_EQ(Call("LogUserOperation", bare).Result(), 0);
  EXPECT_EQ(SqliteQuery(StateFile("usage.db"), "SELECT count(*) FROM Usage"), (Rows{{"1"}}));
}

TEST_F(UsageLogSettingsTest, TheSqliteDatabaseIsAPlainFileOfTheStateFolder) {
  // Refused are paths, names starting with a dot or dash, names with a blank, and names of the
  // service's own files. SIGNING-KEY.PEM shows that the last check ignores case.
  for (const char* name : {"../escape.db", "/tmp/escape.db", "sub/usage.db", ".hidden.db", "-x.db",
                                  "state.ini", "SIGNING-KEY.PEM", "secret.key", "a b.db"}) {
    const ToolRun run = RunTool({"server", "--state", dirs_.state, "--log-server", "sqlite", "--log-database", name});
    EXPECT_EQ(run.exitCode, 2) << name << ": " << run.err;
  }
  // A state edited by hand to point outside is refused at the request.
  WriteState(StateFile("state.ini"),
             "[server]\nlog_status = 1\nlog_server = sqlite\nlog_database = ../escape.db\nlog_table = Usage\n");
  Start();
  Attributes attributes = {{"ConnectionInfo", ""}, {"Table", "Usage"}};
  const Attributes record = Record();
  attributes.insert(attributes.end(), record.begin(), record.end());
  const Answer r = Call("LogUserOperation", attributes);
  EXPECT_EQ(r.Result(), 0);
  EXPECT_NE(r.Attr("ErrorDes").find("plain file name"), std::string::npos) << r.Attr("ErrorDes");
  EXPECT_FALSE(fs::exists(dirs_.root + "/escape.db"));
}

TEST_F(UsageLogSettingsTest, UsageCommandFollowsTheCommandLineConvention) {
  const ToolRun help = RunTool({"usage", "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("usage: quelt_extservice usage --state DIR [--last N]\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(RunTool({"usage", "-h"}).out, help.out);

  // Exit code 2 marks a mistake in the command line itself, 1 a folder or state that cannot serve
  // the command. The whole error text is compared, so exactly one line is printed.
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"usage"}, 2, "--state: required"},
      {{"usage", "--state", dirs_.state, "--last", "0"}, 2, "--last: must be an integer from 1 to 1000000"},
      {{"usage", "--state", dirs_.state, "--last", "many"}, 2, "--last: must be an integer from 1 to 1000000"},
      {{"usage", "--state", dirs_.state, "--colour"}, 2, "--colour: unknown option"},
      {{"usage", "--state", dirs_.state, "extra"}, 2, "extra: unexpected argument"},
      {{"usage", "--state", dirs_.root + "/none"}, 1, dirs_.root + "/none: no such folder"},
      {{"usage", "--state", dirs_.state}, 1, "no server entry keeps a usage log"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.message;
    EXPECT_EQ(run.err, "quelt_extservice: usage: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// A table an administrator made beforehand, for a user who may only insert
// and read, serves as it is.
TEST_F(UsageLogSettingsTest, AnExistingPostgresTableServesAUserWhoMayOnlyInsert) {
  PgCluster& pg = PgCluster::Shared();
  ASSERT_TRUE(pg.Running()) << pg.Problem();
  pg.CreateLogDatabase("audit", "owner", "owner-pw");
  // The table differs from a bare log in two ways: id is GENERATED ALWAYS, so an insert may not
  // supply it, and the additional note column means an insert has to name its columns.
  ASSERT_TRUE(pg.Query("audit",
                       "CREATE TABLE \"Audit\" (id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
                       "received timestamptz NOT NULL, user_name text NOT NULL, ip text NOT NULL, action text NOT NULL, "
                       "file_name text NOT NULL, printer_name text NOT NULL, print_range text NOT NULL, "
                       "copies integer NOT NULL, datetime text NOT NULL, result text NOT NULL, note text)"));
  ASSERT_TRUE(pg.Query("audit", "CREATE ROLE writer LOGIN PASSWORD 'writer-pw'"));
  // Without the right to create tables, the writer can log only if the service uses the existing
  // table.
  ASSERT_TRUE(pg.Query("audit", "REVOKE CREATE ON SCHEMA public FROM PUBLIC"));
  ASSERT_TRUE(pg.Query("audit", "GRANT INSERT, SELECT ON \"Audit\" TO writer"));
  Admin({"server", "--log-status", "1", "--log-server", pg.Server(), "--log-database", "audit", "--log-table", "Audit",
         "--log-user", "writer", "--log-password-stdin"},
        "writer-pw");
  Start();
  Attributes attributes = {{"ConnectionInfo", ConnectionInfo(pg.Server(), "audit", "writer", "writer-pw")},
                           {"Table", "Audit"}};
  const Attributes record = Record();
  attributes.insert(attributes.end(), record.begin(), record.end());
  const Answer r = Call("LogUserOperation", attributes);
  EXPECT_EQ(r.Result(), 1) << r.Attr("ErrorDes") << "\n" << service_->Stderr();
  // The column the service does not know stays NULL, which the query helper shows as <null>.
  EXPECT_EQ(pg.Query("audit", "SELECT user_name, note FROM \"Audit\"").value_or(Rows{}),
            (Rows{{"bob@example.com", "<null>"}}));

  // A database the server does not have cannot be reached.
  Admin({"server", "--log-database", "nowhere"});
  // The request is changed along with the setting. If only one of them named the new database, the
  // answer would be the mismatch refusal and the connection would never be tried.
  attributes[0].second = ConnectionInfo(pg.Server(), "nowhere", "writer", "writer-pw");
  const Answer missing = Call("LogUserOperation", attributes);
  EXPECT_EQ(missing.Result(), 0);
  EXPECT_EQ(missing.Attr("ErrorDes"), "The usage database cannot be reached.");
}

}  // namespace
}  // namespace exttest
