// The real databases behind the service's usage log, for tests: rows read
// back with SQL from a SQLite file, and a PostgreSQL cluster of the test's
// own, made fresh from Debian's server package.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace exttest {

using Rows = std::vector<std::vector<std::string>>;

// The rows of a query on a SQLite file (NULL reads as "<null>"); a failure
// is a test failure and gives no rows.
Rows SqliteQuery(const std::string& file, const std::string& sql);

// A PostgreSQL cluster in a scratch folder of its own, run as the
// "postgres" system user when the tests run as root, listening on a Unix
// socket in that folder and on 127.0.0.1 at a free port, so that every test
// run has its own. The server is started from the thread that makes the
// cluster; it is stopped with the object, and by the kernel when the test
// program dies.
class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // The one cluster of this test program, made on first use.
  static PgCluster& Shared();

  bool Running() const { return pid_ > 0; }
  // Why it is not running, with the server's own words.
  const std::string& Problem() const { return problem_; }
  int Port() const { return port_; }
  // "127.0.0.1:PORT", as a log server setting names it.
  std::string Server() const;

  // Fast shutdown, and a start again on the same folder and port.
  void Stop();
  bool Start();

  // A role that logs in with a password and a database it owns.
  void CreateLogDatabase(const std::string& database, const std::string& user, const std::string& password);
  // A query as the superuser over the socket; a failure is a test failure
  // and gives nullopt.
  std::optional<Rows> Query(const std::string& database, const std::string& sql,
                            const std::vector<std::string>& params = {});

 private:
  bool Init();
  std::string Tail() const;

  std::string dir_;
  std::string bin_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool asPostgres_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // the process whose child the server is
  std::string problem_;
};

}  // namespace exttest
