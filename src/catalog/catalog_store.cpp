/*
 * Keeps the gifts and the state members in two SQLite tables and reads them back as JSON. The
 * constructor prepares the folder and creates the tables, so the other methods can rely on both.
 * Gift rows are replaced as a whole, while state members are written one by one over their earlier
 * values.
 */
#include "catalog/catalog_store.hpp"

#include "platform/files.hpp"
#include "common/json.hpp"

namespace fragtide::catalog {

namespace {

constexpr double kBusyTimeout = 5.0;

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS catalog_gifts (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  image_url TEXT NOT NULL,
  diamond_count INTEGER,
  coin_count INTEGER,
  type INTEGER,
  streakable INTEGER
);
CREATE TABLE IF NOT EXISTS catalog_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)";

// A float, string or missing number is stored as NULL instead of being converted.
db::Param integer_or_null(const Json& v) {
  if (v.is_number_integer()) return db::Param(v.get<std::int64_t>());
  return db::Param(nullptr);
}

}  // namespace

// The comma expression runs prepare_private_folder first and then yields file, so the folder is
// ready before database_ receives the path.
CatalogStore::CatalogStore(const std::filesystem::path& file) : database_((platform::prepare_private_folder(file.parent_path()), file)) {
  database_.unit(kBusyTimeout, [](db::Connection& c) { c.script(kSchema); });
}

std::map<std::string, std::optional<Json>> CatalogStore::read_meta() const {
  return database_.unit(kBusyTimeout, [](db::Connection& c) {
    std::map<std::string, std::optional<Json>> meta;
    for (const auto& row : c.query("SELECT key, value FROM catalog_meta")) {
      meta[row["key"].get<std::string>()] = parse_json(row["value"].get<std::string>());
    }
    return meta;
  });
}

std::vector<Json> CatalogStore::read_rows() const {
  return database_.unit(kBusyTimeout, [](db::Connection& c) {
    return c.query("SELECT id, name, image_url, diamond_count, coin_count, type, streakable FROM catalog_gifts ORDER BY rowid");
  });
}

void CatalogStore::persist(const Json& state, const std::vector<Json>* rows) const {
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    if (rows) {
      // Emptying the table and inserting in list order makes rowid follow the catalog order that
      // read_rows sorts by. A repeated id breaks the primary key and fails the insert.
      c.exec("DELETE FROM catalog_gifts");
      for (const Json& row : *rows) {
        const Json& streakable = row["streakable"];
        c.exec("INSERT INTO catalog_gifts (id, name, image_url, diamond_count, coin_count, type, streakable) "
               "VALUES (?, ?, ?, ?, NULL, ?, ?)",
               {row["id"].get<std::string>(), row["name"].get<std::string>(), row["image_url"].get<std::string>(),
                integer_or_null(row["diamond_count"]), integer_or_null(row["type"]),
                streakable.is_boolean() ? db::Param(streakable.get<bool>()) : db::Param(nullptr)});
      }
    }
    for (const auto& [key, value] : state.items()) {
      // The gifts have their own table, so the items member is not stored a second time as meta
      // text.
      if (key == "items") continue;
      c.exec("INSERT OR REPLACE INTO catalog_meta (key, value) VALUES (?, ?)", {key, dump(value)});
    }
  });
}

}  // namespace fragtide::catalog
