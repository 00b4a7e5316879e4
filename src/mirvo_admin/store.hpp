#pragma once
// The admin service's own SQLite store: administrator principals, admin sessions, the audit and
// error logs, and the fictitious demonstration records that the admin screens manage. It shares
// nothing with the stream service's store. One Store serves one admin application; every
// operation opens its own connection (5-second busy timeout) and is one transaction, so the
// object may be used from any thread.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "db/database.hpp"

namespace fragtide::mirvo_admin {

// Current UTC time as YYYY-MM-DDTHH:MM:SS+00:00 (whole seconds).
std::string timestamp();
// SHA-256 of the UTF-8 bytes of value, 64 lower-case hex digits.
std::string digest(std::string_view value);

class Store {
 public:
  // Creates the parent folders and the file when needed, the tables where they do not exist,
  // and, on a database that was never seeded, the demonstration records with the `seeded` marker
  // in one transaction. Throws when the file cannot be opened or created.
  explicit Store(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return database_.file(); }

  // One unit of work: commits on return, rolls back when an exception escapes.
  template <class F>
  decltype(auto) db(F&& f) const {
    return database_.unit(kBusyTimeout, std::forward<F>(f));
  }

  // Inserts one audit row inside the caller's transaction.
  static void audit(db::Connection& c, std::string_view actor, std::string_view action,
                    std::string_view target = {}, std::string_view details = {});
  // The same in a transaction of its own.
  void log(std::string_view actor, std::string_view action, std::string_view target = {},
           std::string_view details = {}) const;
  // Every column of the 200 newest rows of one of the listed tables, newest first (row order).
  // Any other table name is a programming error: std::logic_error "Unknown table".
  std::vector<Json> rows(std::string_view table) const;

  static constexpr double kBusyTimeout = 5.0;
  static constexpr int kRowLimit = 200;

 private:
  db::Database database_;
};

}  // namespace fragtide::mirvo_admin
