#pragma once
// The catalog on disk: catalog.sqlite3 with one row per gift (in catalog order) and one
// meta row per member of the catalog state, each holding the member's JSON text. Every call
// opens its own connection (5-second busy timeout) and closes it before returning.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "db/database.hpp"

namespace fragtide::catalog {

class CatalogStore {
 public:
  // Creates the folder, the database file and both tables when missing; throws on failure.
  explicit CatalogStore(const std::filesystem::path& file);

  // Every meta row by key, with its decoded value; nothing for a value that is not valid JSON.
  // Throws when the store cannot be read.
  std::map<std::string, std::optional<Json>> read_meta() const;
  // The stored gifts in rowid order, as objects with the table's columns (streakable as
  // stored: 1, 0 or null).
  std::vector<Json> read_rows() const;

  // One transaction: with `rows`, all gifts are replaced by `rows` in their order; in every case
  // one meta row per member of `state` other than `items` is written. Throws on failure, leaving
  // the store as it was.
  void persist(const Json& state, const std::vector<Json>* rows) const;

 private:
  db::Database database_;
};

}  // namespace fragtide::catalog
