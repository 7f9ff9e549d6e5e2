/*
 * Gives tests direct access to SQLite files and runs a throwaway PostgreSQL server for them.
 * Constructing a PgCluster finds the installed programs, creates a data folder under /tmp and
 * starts the server on a free port; Stop and the destructor undo this. The helpers connect as
 * postgres through the Unix socket in that folder, where no password is asked, while Server()
 * names the TCP address, where one is. When setup fails, the reason is kept in problem_ instead of
 * being thrown.
 */
#include "DatabaseTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "ExtServiceTestSupport.h"

namespace exttest {
namespace {

namespace fs = std::filesystem;

// Upper bounds for what should end well before; never measurements.
constexpr auto kServerPatience = std::chrono::seconds(90);

// The newest server of Debian's postgresql packages.
std::string FindServerPrograms() {
  std::string best;
  int bestVersion = -1;
  // With an error code, a missing folder gives an empty loop instead of an exception, and the
  // function returns an empty string.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    const fs::path bin = entry.path() / "bin";
    if (!fs::exists(bin / "initdb") || !fs::exists(bin / "postgres")) continue;
    // Compared as numbers, because as text "9" would rank above "15". A name that does not start
    // with a number counts as 0 and is picked only when nothing better is found.
    const int version = std::atoi(name.c_str());
    if (version > bestVersion) {
      bestVersion = version;
      best = bin.string();
    }
  }
  return best;
}

// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Returns 0 on failure, which Start refuses. The port is free only at this moment, which
// is why the constructor tries again when another program takes it.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// Starts `args` (a program and its arguments) as the cluster's user in
// `dir`, with its output appended to `log`. With `tied`, the kernel stops it
// when the calling thread ends.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& log, bool asPostgres,
            uid_t uid, gid_t gid, bool tied) {
  std::vector<char*> argv;
  // execve wants writable strings, so the arguments are copied. argv points into this copy, which
  // must not change or go away before the fork.
  std::vector<std::string> owned = args;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The program gets this small environment and not the caller's. The C locale keeps the server's
  // messages in English, which the constructor relies on when it looks for "could not bind" and
  // "in use".
  std::string lang = "LC_ALL=C";
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {lang.data(), path.data(), nullptr};
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  if (asPostgres && fchown(out, uid, gid) != 0) {
    close(out);
    return -1;
  }
  // Taken before the fork. If the parent dies before the child has asked for the death signal,
  // that signal never comes; the child notices by a different parent id and exits.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only calls that are safe after fork in a threaded program.
    const int in = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the new descriptors, so the log stays open as 1 and 2 while the
    // original closes at exec.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    // Groups and gid go first, since the right to change them is lost once the uid is no longer
    // root.
    if (asPostgres && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)) _exit(126);
    // Set after the change of user, which would clear it.
    if (tied && (prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || getppid() != parent)) _exit(126);
    // Exit status 126 means that the preparation failed, 127 that the program could not be run.
    if (chdir(dir.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp);
    _exit(127);
  }
  close(out);
  return pid;
}

// Owns one libpq connection, which is why it cannot be copied: two owners would close it twice. A
// failed attempt still leaves an object that holds the error message and must be closed, so
// callers check Ok() first.
class Connection {
 public:
  Connection(const std::string& socketDir, int port, const std::string& database) {
    const std::string portText = std::to_string(port);
    const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
    // A host that starts with a slash is taken as the folder of a Unix socket, which selects the
    // passwordless local login set up by initdb.
    const char* values[] = {socketDir.c_str(), portText.c_str(), "postgres", database.c_str(), "30", nullptr};
    // The final 0 keeps libpq from reading the database name as a connection string, so a name
    // with an equals sign works.
    connection_ = PQconnectdbParams(keys, values, 0);
  }
  ~Connection() { PQfinish(connection_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* get() const { return connection_; }
  bool Ok() const { return connection_ && PQstatus(connection_) == CONNECTION_OK; }

 private:
  PGconn* connection_ = nullptr;
};

}  // namespace

// Opens an existing file without creating one, so a wrong path is a reported failure. Just the
// first statement in sql is run. Errors are added to the current test, and the rows read so far
// are returned.
Rows SqliteQuery(const std::string& file, const std::string& sql) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << file << ": " << (db ? sqlite3_errmsg(db) : "cannot open");
    // A failed open usually still hands out a handle that must be closed; closing null does
    // nothing.
    sqlite3_close(db);
    return rows;
  }
  // Waits up to 30 seconds for a lock that another process holds on the database, instead of
  // failing at once.
  sqlite3_busy_timeout(db, 30000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      // The text is fetched before its length, because sqlite3_column_text may convert the value
      // and change the byte count. Using the count also keeps text with embedded zero bytes whole.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
      row.push_back(text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, i))) : "<null>");
    }
    rows.push_back(std::move(row));
  }
  // Reported before the finalize and close calls, while the handle still holds the message that
  // belongs to this step.
  if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

PgCluster::PgCluster() {
  if (!Init()) return;
  // Tries up to five ports, but goes on to the next only when the log shows that the port was
  // taken; other problems would not go away with a new number.
  for (int attempt = 0; attempt < 5 && !Running(); ++attempt) {
    port_ = FreePort();
    if (Start()) break;
    // Another program may have taken the port meanwhile: try another one.
    if (problem_.find("could not bind") == std::string::npos && problem_.find("in use") == std::string::npos) break;
  }
}

// The server has to end before its folder is removed, or it would go on writing there. The error
// code keeps remove_all from throwing out of a destructor.
PgCluster::~PgCluster() {
  Stop();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

// The first call sets up the server and later calls share it until the process exits. That first
// call should come from a thread that lives as long as the server is needed, because Start ties
// the server to the calling thread.
PgCluster& PgCluster::Shared() {
  static PgCluster cluster;
  return cluster;
}

std::string PgCluster::Server() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PgCluster::Tail() const {
  const std::string log = ReadFileText(dir_ + "/server.log");
  // Keeps the last 4000 bytes, where the reason for a failed start stands.
  return log.size() > 4000 ? log.substr(log.size() - 4000) : log;
}

// Prepares what Start needs: the programs, the user, the folder and an initialised data directory.
// On failure it returns false with problem_ set; dir_ is set as soon as the folder exists, so the
// destructor removes it after a later failure too.
bool PgCluster::Init() {
  bin_ = FindServerPrograms();
  if (bin_.empty()) {
    problem_ = "no PostgreSQL server in /usr/lib/postgresql: it comes with the Debian package postgresql "
               "(scripts/setup.sh installs it)";
    return false;
  }
  // PostgreSQL refuses to run as root, so in that case its programs run as the system user
  // postgres.
  asPostgres_ = geteuid() == 0;
  if (asPostgres_) {
    const passwd* user = getpwnam("postgres");
    if (!user) {
      problem_ = "no system user postgres (Debian's postgresql package makes it)";
      return false;
    }
    uid_ = user->pw_uid;
    gid_ = user->pw_gid;
  }
  // Beside the tests' own folder, which only root may enter.
  char pattern[] = "/tmp/quelt-pg-XXXXXX";
  if (!mkdtemp(pattern)) {
    problem_ = "cannot make a folder for the cluster";
    return false;
  }
  dir_ = pattern;
  // mkdtemp makes the folder for its owner alone, so postgres could not enter it without this.
  if (asPostgres_ && chown(dir_.c_str(), uid_, gid_) != 0) {
    problem_ = "cannot give the cluster's folder to postgres";
    return false;
  }
  const pid_t pid = Spawn({bin_ + "/initdb", "--pgdata", dir_ + "/data", "--username", "postgres",
                           "--auth-local", "trust", "--auth-host", "scram-sha-256", "--encoding", "UTF8",
                           "--no-locale", "--no-sync"},
                          dir_, dir_ + "/initdb.log", asPostgres_, uid_, gid_, false);
  int status = 0;
  // The exit status is meaningful only after a normal exit, so WIFEXITED is checked before it.
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    problem_ = "initdb failed: " + ReadFileText(dir_ + "/initdb.log");
    return false;
  }
  return true;
}

// Does nothing when the server is already running. The port and data stay the same after a Stop,
// so a second Start brings back the same server at the same address.
bool PgCluster::Start() {
  if (Running()) return true;
  if (bin_.empty() || port_ == 0) return false;
  const std::string port = std::to_string(port_);
  pid_ = Spawn({bin_ + "/postgres", "-D", dir_ + "/data", "-p", port, "-k", dir_, "-h", "127.0.0.1", "-c",
                "shared_buffers=16MB", "-c", "max_connections=100", "-c", "fsync=off", "-c", "logging_collector=off"},
               dir_, dir_ + "/server.log", asPostgres_, uid_, gid_, true);
  // A forked child inherits pid_ but is not the server's parent; Stop uses this to tell the two
  // apart.
  owner_ = getpid();
  if (pid_ < 0) {
    problem_ = "cannot start postgres";
    return false;
  }
  const std::string conninfo = "host=" + dir_ + " port=" + port + " user=postgres dbname=postgres connect_timeout=5";
  const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return true;
    int status = 0;
    // Notices a server that ended early without waiting out the full 90 seconds. waitpid has
    // collected the process, so pid_ is cleared to keep Stop from signalling a number that may
    // belong to another process by then.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      problem_ = "postgres ended: " + Tail();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  problem_ = "postgres did not answer: " + Tail();
  Stop();
  return false;
}

void PgCluster::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);  // fast shutdown: sessions end, nothing waits for clients
  const auto deadline = std::chrono::steady_clock::now() + kServerPatience;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    if (owner_ == getpid()) {
      int status = 0;
      ended = waitpid(pid_, &status, WNOHANG) == pid_;
    } else {
      // A forked test's child cannot wait for its parent's server: the
      // server removes its pid file last.
      ended = !fs::exists(dir_ + "/data/postmaster.pid");
    }
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // After the time limit the server is killed outright. Only the process that started it can
  // collect it.
  if (!ended) {
    kill(pid_, SIGKILL);
    if (owner_ == getpid()) waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

// Creates a login role and a database that it owns. ASSERT_TRUE leaves just this function, so the
// calling test goes on after a failed connection.
void PgCluster::CreateLogDatabase(const std::string& database, const std::string& user, const std::string& password) {
  Connection c(dir_, port_, "postgres");
  ASSERT_TRUE(c.Ok()) << PQerrorMessage(c.get());
  // libpq returns the names and the password already quoted, in memory that PQfreemem must
  // release, so special characters in them cannot break the statement.
  char* role = PQescapeIdentifier(c.get(), user.c_str(), user.size());
  char* secret = PQescapeLiteral(c.get(), password.c_str(), password.size());
  char* name = PQescapeIdentifier(c.get(), database.c_str(), database.size());
  const std::string statements[] = {std::string("CREATE ROLE ") + role + " LOGIN PASSWORD " + secret,
                                    std::string("CREATE DATABASE ") + name + " OWNER " + role};
  PQfreemem(role);
  PQfreemem(secret);
  PQfreemem(name);
  // Sent one at a time: several statements in one PQexec run as a single transaction, and CREATE
  // DATABASE is not allowed inside one.
  for (const std::string& sql : statements) {
    PGresult* result = PQexec(c.get(), sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQerrorMessage(c.get());
    PQclear(result);
  }
}

// Runs one statement with params bound to $1, $2 and so on. A failure is added to the test and
// gives nullopt, while a statement without result rows gives an empty list, so callers can tell
// the two apart.
std::optional<Rows> PgCluster::Query(const std::string& database, const std::string& sql,
                                     const std::vector<std::string>& params) {
  Connection c(dir_, port_, database);
  if (!c.Ok()) {
    ADD_FAILURE() << PQerrorMessage(c.get());
    return std::nullopt;
  }
  // Holds pointers into params, which stays alive for the whole call.
  std::vector<const char*> values;
  for (const auto& p : params) values.push_back(p.c_str());
  // The null type list lets the server infer the parameter types, and the final 0 asks for results
  // as text.
  PGresult* result = PQexecParams(c.get(), sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c.get());
    PQclear(result);
    return std::nullopt;
  }
  Rows rows;
  for (int r = 0; r < PQntuples(result); ++r) {
    std::vector<std::string> row;
    for (int f = 0; f < PQnfields(result); ++f)
      row.push_back(PQgetisnull(result, r, f) ? "<null>" : PQgetvalue(result, r, f));
    rows.push_back(std::move(row));
  }
  PQclear(result);
  return rows;
}

}  // namespace exttest
