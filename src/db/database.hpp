#pragma once
// SQLite unit of work. Every access opens its own short-lived connection (busy timeout, foreign
// keys on, rows by column name); the caller's statements form one transaction that begins at the
// first data-changing statement, commits when the callable returns normally (an early return
// commits what was done so far) and rolls back when an exception escapes. Connections are never
// kept, pooled or shared between threads.
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/errors.hpp"

struct sqlite3;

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
  sqlite3* handle() { return db_; }

 private:
  std::vector<Row> run(std::string_view sql, const Param* params, std::size_t count,
                       std::int64_t* changes);
  sqlite3* db_ = nullptr;
};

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
    Connection connection(file_, busy_timeout_seconds);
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
  template <class F>
  decltype(auto) unit(F&& f) const {
    return unit(15.0, std::forward<F>(f));
  }

 private:
  std::filesystem::path file_;
  std::shared_ptr<Connection> keeper_;
  std::shared_ptr<std::mutex> keeper_mutex_ = std::make_shared<std::mutex>();
};

}  // namespace fragtide::db
