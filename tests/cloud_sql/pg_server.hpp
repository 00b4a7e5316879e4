#pragma once
// A throw-away PostgreSQL server for tests of the cloud side's SQL: initdb into a fresh temporary
// folder, started with pg_ctl listening only on a Unix socket in that folder, stopped and removed
// when the object goes away. PostgreSQL refuses to run as root, so when the tests run as root the
// server's commands run as the user "nobody", who then owns the folder.
#include <filesystem>
#include <string>

namespace fragtide::testing {

class PgServer {
 public:
  // Throws std::runtime_error, with the server's log, when the server cannot be made or started.
  PgServer();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // libpq connection string of the superuser "postgres" on the database "postgres".
  std::string conninfo() const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path bin_;
  std::string run_as_;  // "runuser -u nobody -- " when running as root
};

}  // namespace fragtide::testing
