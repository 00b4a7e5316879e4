#pragma once
// SQLite unit of work. A unit runs on a connection (busy timeout, foreign keys on, rows by column
// name); the caller's statements form one transaction that begins at the first data-changing
// statement, commits when the callable returns normally (an early return commits what was done
// so far) and rolls back when an exception escapes. `unit` runs on a connection that the calling
// thread keeps open for this database (a unit started inside another on the same thread gets one
// of its own); `writer_unit` runs on the one kept writer connection, for the hot paths that write
// under the process-wide lock. Kept connections keep their prepared statements, so a unit costs
// no open, no schema read and no statement preparation after the first. A connection is used by
// one thread at a time.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace fragtide::db {

// Any SQLite failure. `code` is the extended result code.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};
// The store stayed locked by another writer past the busy timeout.
class BusyError : public Error {
 public:
  using Error::Error;
};
// A UNIQUE, PRIMARY KEY, FOREIGN KEY, NOT NULL or CHECK rule refused the statement.
class ConstraintError : public Error {
 public:
  using Error::Error;
};

// One bound statement parameter.
struct Param {
  std::variant<std::nullptr_t, std::int64_t, double, std::string> value;
  Param(std::nullptr_t) : value(nullptr) {}
  Param(bool b) : value(std::int64_t{b ? 1 : 0}) {}
  Param(int v) : value(std::int64_t{v}) {}
  Param(long v) : value(std::int64_t{v}) {}
  Param(long long v) : value(std::int64_t{v}) {}
  Param(double v) : value(v) {}
  Param(std::string v) : value(std::move(v)) {}
  Param(std::string_view v) : value(std::string(v)) {}
  Param(const char* v) : value(std::string(v)) {}
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(nullptr)) {}
};
using Params = std::initializer_list<Param>;

// A row as a JSON object keyed by column name: INTEGER -> integer, REAL -> float, TEXT and
// BLOB -> string, NULL -> null.
using Row = Json;

class Connection {
 public:
  Connection(const std::filesystem::path& file, double busy_timeout_seconds);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::vector<Row> query(std::string_view sql, Params params = {});
  std::vector<Row> query(std::string_view sql, const std::vector<Param>& params);
  std::optional<Row> query_one(std::string_view sql, Params params = {});
  // Runs one statement; returns the number of rows it changed.
  std::int64_t exec(std::string_view sql, Params params = {});
  std::int64_t exec(std::string_view sql, const std::vector<Param>& params);
  // Runs several statements in autocommit mode, each taking effect by itself.
  void script(std::string_view sql);
  std::int64_t last_insert_id() const;
  bool in_transaction() const;
  void commit();
  void rollback() noexcept;
  void set_busy_timeout(double seconds);
  // SQLite's data_version: it changes whenever another connection commits a change.
  std::int64_t data_version();
  // True for the database's kept writer connection: only its data_version can key a cache that
  // lives longer than one unit.
  bool kept() const { return kept_; }
  sqlite3* handle() { return db_; }

 private:
  // A prepared statement of this connection, kept for the next run of the same text.
  sqlite3_stmt* prepared(std::string_view sql);
  std::vector<Row> run(std::string_view sql, const Param* params, std::size_t count,
                       std::int64_t* changes);
  sqlite3* db_ = nullptr;
  bool kept_ = false;

struct ThreadConnection;  // a thread's kept connection to one database (database.cpp)

  friend class Database;
  std::unordered_map<std::string, sqlite3_stmt*> statements_;
};

namespace detail {
// Runs f(c) as one transaction on c: commit on return, rollback on an exception.
template <class F>
decltype(auto) run_unit(Connection& connection, F&& f) {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F, Connection&>>) {
      f(connection);
      connection.commit();
    } else {
      auto result = f(connection);
      connection.commit();
      return result;
    }
  } catch (...) {
    connection.rollback();
    throw;
  }
}
}  // namespace detail

// Throws the matching Error subclass for an SQLite result code.
[[noreturn]] void raise(sqlite3* db, int code, std::string_view what);

class Database {
 public:
  // Creates the file readable by this user only (0600) when it does not exist, and tightens a
  // file of this user's that others can read: the stores hold addresses, password hashes and
  // keys. SQLite gives its -wal and -shm files the mode of the database file.
  explicit Database(std::filesystem::path file);
  const std::filesystem::path& file() const { return file_; }

  // Keeps one idle connection open for the life of this object. It is never used for work: it
  // only keeps the WAL index alive, so that closing the connection of a unit of work is not the
  // "last close" that checkpoints and deletes the WAL (an fsync-heavy step that would otherwise
  // cost every unit tens of milliseconds). Call once the database file exists.
  void hold_open();
  // SQLite's data_version as seen by the kept connection: it changes whenever any other
  // connection (of this process or another) commits a change. A cheap "did anything change at
  // all" check for pollers; nullopt without hold_open().
  std::optional<std::int64_t> data_version() const;

  // db(timeout): runs f(Connection&) as one unit of work.
  template <class F>
  decltype(auto) unit(double busy_timeout_seconds, F&& f) const {
    Lease lease(*this, busy_timeout_seconds);
    return detail::run_unit(lease.connection(), std::forward<F>(f));
  }
  template <class F>
  decltype(auto) unit(F&& f) const {
    return unit(15.0, std::forward<F>(f));
  }

  // The same unit on the kept writer connection: no open, no schema read, no statement
  // preparation after the first use. One unit at a time (a writer mutex); a unit started inside
  // another on the same thread gets a connection of its own, as `unit` would. When the kept
  // connection cannot be opened (no descriptor left) the open is retried by the next unit.
  template <class F>
  decltype(auto) writer_unit(double busy_timeout_seconds, F&& f) const {
    Writer& w = *writer_;
    if (w.holder == std::this_thread::get_id()) return unit(busy_timeout_seconds, std::forward<F>(f));
    std::lock_guard lock(w.mutex);
    w.holder = std::this_thread::get_id();
    struct Release {
      Writer& w;
      ~Release() { w.holder = std::thread::id(); }
    } release{w};
    Connection& connection = w.open(file_);
    connection.set_busy_timeout(busy_timeout_seconds);
    return detail::run_unit(connection, std::forward<F>(f));
  }

 private:
  // The calling thread's kept connection to this database while a unit runs on it.
  class Lease {
   public:
    Lease(const Database& database, double busy_timeout_seconds);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& connection() { return *connection_; }

   private:
    Connection* connection_ = nullptr;
    std::shared_ptr<Connection> held_;   // the thread's kept connection, open while the unit runs
    std::unique_ptr<Connection> owned_;  // a nested unit's connection of its own
    bool* in_use_ = nullptr;
  };
  friend struct ThreadConnection;
  // Every connection that threads keep to this database. The threads hold them weakly, so they
  // all close when the last copy of the database goes, not when each thread next works: a closed
  // database leaves no file open (Windows would refuse to remove or replace it).
  struct KeptConnections {
    struct Kept {
      std::shared_ptr<Connection> connection;
      std::weak_ptr<const int> thread;  // expires when the thread that keeps it has ended
    };
    std::mutex mutex;
    std::vector<Kept> all;
  };
  struct Writer {
    std::mutex mutex;
    std::atomic<std::thread::id> holder{};
    std::unique_ptr<Connection> connection;
    Connection& open(const std::filesystem::path& file);
  };
  std::filesystem::path file_;
  std::shared_ptr<Connection> keeper_;
  std::shared_ptr<std::mutex> keeper_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
  // Shared by this database and its copies; identifies them to the threads' kept connections.
  std::shared_ptr<KeptConnections> kept_ = std::make_shared<KeptConnections>();
};

}  // namespace fragtide::db
