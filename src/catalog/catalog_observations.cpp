/*
 * Stores what an owner reports having seen of a gift on TikTok, one record per owner and gift, in
 * a database inside the catalog folder. save() checks the report against the catalog row and
 * stores it with a fingerprint of that row. list() fingerprints the catalog it is given and marks
 * a record current only while the two agree, so a changed name or picture leaves the record in
 * place but no longer current.
 */
#include "catalog/catalog_observations.hpp"

#include <map>
#include <string_view>
#include <utility>

#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace fragtide::catalog {
namespace {

constexpr double kBusyTimeout = 5.0;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS observations (
  owner INTEGER NOT NULL,
  gift_id TEXT NOT NULL,
  details TEXT NOT NULL,
  PRIMARY KEY (owner, gift_id)
)
)sql";

constexpr const char* kIdentityUnconfirmed = "TikTok画面で同じギフトIDを確認し、確認チェックを入れてください";
constexpr const char* kDetailsMissing = "画面上のギフト名と対象LIVE・確認条件を入力してください";
constexpr const char* kNoPictureToMatch =
    "画像を取得できていないため一致の記録はできません。画像を再取得して確認してください";

// Prepares the folder before returning the path, because the constructor opens the database from
// its initializer list.
std::filesystem::path store_file(const std::filesystem::path& catalog_folder) {
  platform::prepare_private_folder(catalog_folder);
  return catalog_folder / kObservationsFile;
}

// A value that isn't a string reads as empty, so a null image_url counts as no picture in save().
std::string text_of(const Json& row, std::string_view key) {
  const Json& v = member(row, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

// Hashing an array keeps the fields apart: "ab", "c" and "a", "bc" give different prints. Changing
// the fields or their order would make records already stored stop being current.
std::string fingerprint(const Json& row) {
  const Json parts = Json::array({text_value(member(row, "id")), text_of(row, "name"),
                                  text_of(row, "image_url"), text_of(row, "preview_url")});
  // canonical_dump writes arrays with ", " between elements and keeps non-ASCII characters.
  return crypto::sha256_hex(canonical_dump(parts));
}

CatalogObservations::CatalogObservations(const std::filesystem::path& catalog_folder,
                                         const TimeSource& clock)
    : database_(store_file(catalog_folder)), clock_(clock) {
  database_.unit(kBusyTimeout, [](db::Connection& c) { c.exec(kSchema); });
}

Json CatalogObservations::list(std::int64_t owner, const Json& catalog) const {
  // If an id occurs twice in the catalog, emplace keeps the first row's print.
  std::map<std::string, std::string> current_prints;  // gift id -> fingerprint of its row now
  for (const auto& row : member(catalog, "items"))
    current_prints.emplace(text_value(member(row, "id")), fingerprint(row));

  Json records = Json::object();
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    for (const auto& stored : c.query("SELECT gift_id, details FROM observations WHERE owner = ? "
                                      "ORDER BY gift_id",
                                      {owner})) {
      const std::string id = stored["gift_id"].get<std::string>();
      auto record = parse_json(stored["details"].get_ref<const std::string&>());
      // A record that can't be parsed is left out of the result, but its row stays in the table.
      if (!record || !record->is_object()) continue;
      // A gift no longer in the catalog is still listed, with current set to false.
      const auto now = current_prints.find(id);
      const Json& print = member(*record, "fingerprint");
      (*record)["current"] = now != current_prints.end() && print.is_string() && print == now->second;
      // print refers into the record, so the comparison must be done before this move.
      records[id] = std::move(*record);
    }
  });
  return records;
}

Json CatalogObservations::save(std::int64_t owner, const Json& row, const std::string& observed_id,
                               const std::string& observed_name, const std::string& context,
                               bool identity_checked, bool image_matches) {
  const std::string gift_id = text_value(member(row, "id"));
  const std::string id = text::trim(observed_id);
  const std::string name = text::trim(observed_name);
  const std::string where = text::trim(context);
  // Both the checkbox and an exact id are required: " 5655 " matches gift 5655 once trimmed,
  // "05655" does not.
  if (!identity_checked || id != gift_id) throw ObservationRefused(kIdentityUnconfirmed, "observed_id");
  if (name.empty()) throw ObservationRefused(kDetailsMissing, "observed_name");
  if (where.empty()) throw ObservationRefused(kDetailsMissing, "context");
  // Only a claimed match needs a picture; with image_matches false, a gift without one can still
  // be recorded.
  if (image_matches && (text_of(row, "image_url").empty() ||
                        text_of(row, "preview_url").find("?v=") == std::string::npos))
    throw ObservationRefused(kNoPictureToMatch, "image_matches");

  // The fixed members mark this as a user's report, not an official check. current is not stored,
  // since list() works it out on each call.
  Json record = {{"observed_id", id},
                 {"observed_name", name},
                 {"context", where},
                 {"image_matches", image_matches},
                 {"checked_at", clock_.wall_seconds()},
                 {"fingerprint", fingerprint(row)},
                 {"verification_kind", "user_report"},
                 {"region", "JP"},
                 {"scope", "記録したLIVE・日時のみ"},
                 {"official_region_verified", false}};
  // The primary key is owner and gift, so a second report replaces the first and no history is
  // kept.
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    c.exec("INSERT OR REPLACE INTO observations (owner, gift_id, details) VALUES (?, ?, ?)",
           {owner, gift_id, dump(record)});
  });
  return record;
}

// Deleting a record that doesn't exist changes nothing.
void CatalogObservations::clear(std::int64_t owner, const std::string& gift_id) {
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    c.exec("DELETE FROM observations WHERE owner = ? AND gift_id = ?", {owner, gift_id});
  });
}

}  // namespace fragtide::catalog
