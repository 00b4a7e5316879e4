#include "cloud_sql/pg_server.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace fragtide::testing {
namespace {

// Debian keeps the server programs out of PATH, one folder per major version; the newest wins.
std::filesystem::path server_bin() {
  std::filesystem::path best;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (std::filesystem::exists(bin / "initdb") && (best.empty() || bin > best)) best = bin;
  }
  if (best.empty()) throw std::runtime_error("PostgreSQL server programs not found (scripts/setup installs them)");
  return best;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

PgServer::PgServer() : bin_(server_bin()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fragtide-pg-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody || ::chown(folder_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0)
      throw std::runtime_error("cannot hand the server folder to nobody");
    run_as_ = "runuser -u nobody -- ";
  }
  const std::string data = (folder_ / "data").string();
  // The server writes its own log as the server's user; the two commands' output is caught by
  // this process's shell.
  const std::string log = (folder_ / "server.log").string();
  const std::string out = (folder_ / "commands.log").string();
  const std::string init = run_as_ + (bin_ / "initdb").string() + " -D " + data +
                           " -U postgres --auth=trust --no-locale -E UTF8 --no-sync > " + out + " 2>&1";
  // Only a Unix socket in the folder: no TCP port to collide with anything on the machine.
  const std::string start = run_as_ + (bin_ / "pg_ctl").string() + " -D " + data + " -l " + log +
                            " -w -t 60 -o \"-k " + folder_.string() +
                            " -h '' -p 5432 -F -c max_connections=20\" start >> " + out + " 2>&1";
  if (std::system(init.c_str()) != 0 || std::system(start.c_str()) != 0) {
    const std::string text = read_file(out) + read_file(log);
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    throw std::runtime_error("PostgreSQL did not start:\n" + text);
  }
}

PgServer::~PgServer() {
  const std::string stop = run_as_ + (bin_ / "pg_ctl").string() + " -D " + (folder_ / "data").string() +
                           " -m immediate -w stop > /dev/null 2>&1";
  (void)std::system(stop.c_str());
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

std::string PgServer::conninfo() const {
  return "host=" + folder_.string() + " port=5432 user=postgres dbname=postgres";
}

}  // namespace fragtide::testing
