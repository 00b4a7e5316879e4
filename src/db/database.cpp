#include "db/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>

#include "common/paths.hpp"
#include "platform/files.hpp"

namespace fragtide::db {

void raise(sqlite3* db, int code, std::string_view what) {
  std::string message(what);
  message += ": ";
  message += db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  int primary = code & 0xFF;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) throw BusyError(code, message);
  if (primary == SQLITE_CONSTRAINT) throw ConstraintError(code, message);
  throw Error(code, message);
}

Connection::Connection(const std::filesystem::path& file, double busy_timeout_seconds) {
  int rc = sqlite3_open_v2(path_to_utf8(file).c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(rc, "cannot open database: " + message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout_seconds * 1000));
  // Durability: the main database runs in WAL mode (set once by the schema set-up). With
  // synchronous=NORMAL a commit is in the WAL file before the call returns, so a process killed
  // at any instant loses no committed transaction and never sees a half-written one; only an
  // operating-system crash or power loss can drop the last commits, which roll back atomically
  // (receipts, counters and log together), leaving the database readable.
  char* err = nullptr;
  rc = sqlite3_exec(db_, "PRAGMA foreign_keys=ON; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
                    &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) {
    int code = rc;
    std::string message = sqlite3_errmsg(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw Error(code, "cannot configure connection: " + message);
  }
}

Connection::~Connection() {
  if (db_) {
    rollback();
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
}

void Connection::set_busy_timeout(double seconds) {
  sqlite3_busy_timeout(db_, static_cast<int>(seconds * 1000));
}

std::int64_t Connection::data_version() {
  return query_one("PRAGMA data_version")->begin()->get<std::int64_t>();
}

namespace {

// A thread keeps connections to at most this many databases; the least recently used one is
// closed to make room.
constexpr std::size_t kThreadConnections = 4;

}  // namespace

// One kept connection of a thread: owned by its database's list, held here weakly.
struct ThreadConnection {
  std::weak_ptr<Database::KeptConnections> database;
  std::weak_ptr<Connection> connection;
  bool in_use = false;
  std::uint64_t last_use = 0;

  bool empty() const { return connection.expired(); }
  // Takes the connection off its database's list (closing it) and empties the place.
  void forget() {
    if (auto kept = database.lock()) {
      if (auto mine = connection.lock()) {
        std::lock_guard lock(kept->mutex);
        std::erase_if(kept->all, [&](const Database::KeptConnections::Kept& k) { return k.connection == mine; });
      }
    }
    *this = ThreadConnection{};
  }
};

namespace {

// Fixed places, so that the in-use flag a unit holds never moves while other units come and go.
// A thread that ends leaves its connections to be closed by the next thread that opens one to the
// same database: nothing at thread exit but dropping `alive` (locks are not safe there with every
// threads library).
struct ThreadConnections {
  std::array<ThreadConnection, kThreadConnections> slots;
  std::uint64_t uses = 0;
  std::shared_ptr<const int> alive = std::make_shared<const int>(0);
};

thread_local ThreadConnections thread_connections;

}  // namespace

Database::Lease::Lease(const Database& database, double busy_timeout_seconds) {
  auto& kept = thread_connections;
  ThreadConnection* slot = nullptr;
  ThreadConnection* free = nullptr;  // empty, or the least recently used idle one
  for (auto& candidate : kept.slots) {
    // Places of databases that are gone (their connections closed with them) are emptied.
    if (!candidate.in_use && (candidate.empty() || candidate.database.expired())) candidate = ThreadConnection{};
    if (!candidate.empty() && candidate.database.lock() == database.kept_) slot = &candidate;
    if (candidate.in_use) continue;
    if (!free || (!free->empty() && (candidate.empty() || candidate.last_use < free->last_use)))
      free = &candidate;
  }
  if (slot && slot->in_use) {
    // A unit inside a unit on this thread: a connection of its own, as a separate unit would.
    owned_ = std::make_unique<Connection>(database.file_, busy_timeout_seconds);
    connection_ = owned_.get();
    return;
  }
  if (!slot) {
    auto connection = std::make_shared<Connection>(database.file_, busy_timeout_seconds);
    if (!free) {  // every kept connection is busy in an outer unit
      held_ = std::move(connection);
      connection_ = held_.get();
      return;
    }
    free->forget();  // the least recently used one closes to make room
    std::vector<Database::KeptConnections::Kept> ended;  // closed after the lock is let go
    {
      std::lock_guard lock(database.kept_->mutex);
      auto& all = database.kept_->all;
      const auto gone = std::partition(all.begin(), all.end(), [](const auto& k) { return !k.thread.expired(); });
      ended.assign(std::make_move_iterator(gone), std::make_move_iterator(all.end()));
      all.erase(gone, all.end());
      all.push_back({connection, kept.alive});
    }
    free->database = database.kept_;
    free->connection = connection;
    held_ = std::move(connection);
    slot = free;
  } else {
    held_ = slot->connection.lock();
    held_->set_busy_timeout(busy_timeout_seconds);
  }
  slot->in_use = true;
  slot->last_use = ++kept.uses;
  in_use_ = &slot->in_use;
  connection_ = held_.get();
}

Database::Lease::~Lease() {
  if (in_use_) *in_use_ = false;
}

Connection& Database::Writer::open(const std::filesystem::path& file) {
  if (!connection) {
    connection = std::make_unique<Connection>(file, 15.0);
    connection->kept_ = true;
  }
  return *connection;
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::commit() {
  if (!in_transaction()) return;
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) raise(db_, rc, "commit");
}

void Connection::rollback() noexcept {
  if (db_ && in_transaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::int64_t Connection::last_insert_id() const { return sqlite3_last_insert_rowid(db_); }

namespace {

// Puts a cached statement back to its unbound, unstepped state however its run ends.
struct Reset {
  sqlite3_stmt* stmt;
  ~Reset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// A connection keeps at most this many prepared statements; the service uses a few dozen texts.
constexpr std::size_t kMaxCachedStatements = 256;

void bind(sqlite3* db, sqlite3_stmt* stmt, const Param* params, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    int index = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) -> int {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) return sqlite3_bind_null(stmt, index);
          else if constexpr (std::is_same_v<T, std::int64_t>) return sqlite3_bind_int64(stmt, index, v);
          else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt, index, v);
          else
            return sqlite3_bind_text(stmt, index, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
        },
        params[i].value);
    if (rc != SQLITE_OK) raise(db, rc, "bind");
  }
}

Row read_row(sqlite3_stmt* stmt) {
  Row row = Json::object();
  int columns = sqlite3_column_count(stmt);
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(stmt, c);
    switch (sqlite3_column_type(stmt, c)) {
      case SQLITE_INTEGER: row[name] = static_cast<std::int64_t>(sqlite3_column_int64(stmt, c)); break;
      case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, c); break;
      case SQLITE_NULL: row[name] = nullptr; break;
      default: {
        auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row[name] = std::string(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, c)));
      }
    }
  }
  return row;
}

}  // namespace

sqlite3_stmt* Connection::prepared(std::string_view sql) {
  const std::string key(sql);
  if (auto it = statements_.find(key); it != statements_.end()) return it->second;
  if (statements_.size() >= kMaxCachedStatements) {
    for (auto& [text, stmt] : statements_) sqlite3_finalize(stmt);
    statements_.clear();
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    raise(db_, rc, "prepare");
  }
  if (!stmt) throw Error(SQLITE_MISUSE, "prepare: empty statement");
  statements_.emplace(key, stmt);
  return stmt;
}

std::vector<Row> Connection::run(std::string_view sql, const Param* params, std::size_t count,
                                 std::int64_t* changes) {
  sqlite3_stmt* stmt = prepared(sql);
  Reset reset{stmt};
  int rc = SQLITE_OK;
  // The transaction starts lazily at the first statement that writes, so read-only units hold
  // no lock at all.
  if (!sqlite3_stmt_readonly(stmt) && !in_transaction()) {
    rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) raise(db_, rc, "begin");
  }
  bind(db_, stmt, params, count);
  std::vector<Row> rows;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) rows.push_back(read_row(stmt));
  if (rc != SQLITE_DONE) raise(db_, rc, "step");
  if (changes) *changes = sqlite3_changes64(db_);
  return rows;
}

std::vector<Row> Connection::query(std::string_view sql, Params params) {
  return run(sql, params.begin(), params.size(), nullptr);
}

std::vector<Row> Connection::query(std::string_view sql, const std::vector<Param>& params) {
  return run(sql, params.data(), params.size(), nullptr);
}

std::optional<Row> Connection::query_one(std::string_view sql, Params params) {
  auto rows = run(sql, params.begin(), params.size(), nullptr);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::int64_t Connection::exec(std::string_view sql, Params params) {
  std::int64_t changes = 0;
  run(sql, params.begin(), params.size(), &changes);
  return changes;
}

std::int64_t Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  std::int64_t changes = 0;
  run(sql, params.data(), params.size(), &changes);
  return changes;
}

namespace {

// The database and the side files of its log hold the user's data: this user's alone.
void make_private(const std::filesystem::path& file) {
  platform::make_file_private(file, true);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::filesystem::path side = file;
    side += suffix;
    platform::make_file_private(side, false);
  }
}

}  // namespace

Database::Database(std::filesystem::path file) : file_(std::move(file)) { make_private(file_); }

void Database::hold_open() {
  std::lock_guard lock(*keeper_mutex_);
  if (!keeper_) keeper_ = std::make_shared<Connection>(file_, 1.0);
}

std::optional<std::int64_t> Database::data_version() const {
  std::lock_guard lock(*keeper_mutex_);
  if (!keeper_) return std::nullopt;
  // The kept connection is only ever used here, one thread at a time under the mutex.
  return keeper_->data_version();
}

void Connection::script(std::string_view sql) {
  commit();
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) raise(db_, rc, "script");
}

}  // namespace fragtide::db
