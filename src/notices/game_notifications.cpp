/*
 * Keeps each creator's gift notices and settings document in SQLite and decides whether a gift is
 * dropped, grows a recent notice or becomes a new row. Stored settings pass through
 * merge_settings, which guarantees every default member with its default's type, so enqueue and
 * snapshot read members unchecked. The tables from init must exist before the other operations
 * run. Notices live only in the database; the one thing remembered in memory between calls is
 * which creators' faults were already logged.
 */
#include "notices/game_notifications.hpp"

#include <algorithm>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace fragtide::notices {
namespace {

// The default's type decides: for an integer default such as 100, a stored 120 passes while 120.0,
// "120" and true do not. A default of a type not tested here would match nothing, so its stored
// value would be ignored.
bool same_kind(const Json& stored, const Json& fallback) {
  if (fallback.is_boolean()) return stored.is_boolean();
  if (fallback.is_number_integer()) return stored.is_number_integer();
  if (fallback.is_string()) return stored.is_string();
  if (fallback.is_array()) return stored.is_array();
  return false;
}

// The metadata's text member, or empty when absent or not a text.
std::string text_member(const Json& metadata, std::string_view key) {
  const Json& v = member(metadata, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A fractional price is truncated, 9.9 to 9. A missing or non-numeric one stays distinct from 0,
// because the threshold in enqueue refuses an unknown price.
std::optional<std::int64_t> diamond_value(const Json& metadata) {
  const Json& v = member(metadata, "diamond_count");
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return std::nullopt;
}

// Merged settings guarantee only that gift_ids is an array, so entries that are not text are
// skipped here instead of throwing.
bool listed(const Json& gift_ids, const std::string& gift_id) {
  return std::any_of(gift_ids.begin(), gift_ids.end(), [&](const Json& id) {
    return id.is_string() && id.get_ref<const std::string&>() == gift_id;
  });
}

// The catalog's names take precedence over the one sent with the gift; the first that is not empty
// wins.
std::string display_name(const Json& metadata, const std::string& name) {
  for (const std::string& candidate :
       {text_member(metadata, "display_name"), text_member(metadata, "name"), name}) {
    if (!candidate.empty()) return text::cut(candidate, kNameMax);
  }
  return kUnknownGiftName;
}

// Settings read by the queue itself: members are known to have their default's type.
std::int64_t int_setting(const Json& s, const char* key) { return s.at(key).get<std::int64_t>(); }
bool bool_setting(const Json& s, const char* key) { return s.at(key).get<bool>(); }
// The reference points into `s`, so the document must outlive its use.
const std::string& text_setting(const Json& s, const char* key) {
  return s.at(key).get_ref<const std::string&>();
}

}  // namespace

// Also the template for merge_settings: a member missing here is never taken from a stored
// document, and the type given here is the one a stored value must have.
const Json& defaults() {
  static const Json value = {
      {"enabled", false},       {"output", "self"},     {"position", "top-right"},
      {"size", 100},            {"duration", 5},        {"sound", false},
      {"filter_mode", "all"},   {"gift_ids", Json::array()},
      {"min_diamonds", 0},      {"max_visible", 3},
  };
  return value;
}

void SettingsFaults::report(std::int64_t owner) {
  {
    std::lock_guard lock(mutex_);
    // The lock is released before logging, so other threads do not wait for the log write.
    if (!reported_.insert(owner).second) return;
  }
  log::error("notices", "stored notice settings of creator " + std::to_string(owner) +
                            " are unreadable; the defaults are used");
}

bool SettingsFaults::reported(std::int64_t owner) const {
  std::lock_guard lock(mutex_);
  return reported_.contains(owner);
}

void init(db::Connection& c) {
  c.exec("CREATE TABLE IF NOT EXISTS game_notice_settings ("
         "user_id INTEGER PRIMARY KEY, settings TEXT NOT NULL)");
  c.exec("CREATE TABLE IF NOT EXISTS game_notices ("
         "id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, gift_id TEXT NOT NULL, "
         "name TEXT NOT NULL, sender TEXT NOT NULL, source TEXT NOT NULL, count INTEGER NOT NULL, "
         "image_url TEXT NOT NULL, diamond_count INTEGER, created_at REAL NOT NULL, "
         "updated_at REAL NOT NULL, expires_at REAL NOT NULL, sender_key TEXT NOT NULL DEFAULT '')");
  // CREATE TABLE IF NOT EXISTS leaves an older table as it was, so its columns have to be
  // inspected separately.
  const auto columns = c.query("PRAGMA table_info(game_notices)");
  const bool has_key = std::any_of(columns.begin(), columns.end(), [](const db::Row& column) {
    return column.at("name") == "sender_key";
  });
  if (!has_key) c.exec("ALTER TABLE game_notices ADD COLUMN sender_key TEXT NOT NULL DEFAULT ''");
  c.exec("CREATE INDEX IF NOT EXISTS game_notices_owner ON game_notices (user_id, id DESC)");
  // The merge lookup reads only the creator's notices of the last two seconds through this one,
  // instead of walking all of the creator's (up to 500) rows for every gift.
  c.exec("CREATE INDEX IF NOT EXISTS game_notices_recent ON game_notices (user_id, updated_at)");
}

// Walks the defaults' members, so unknown stored ones vanish without counting as a fault, and
// absent ones keep their default. For example {"size": "big", "duration": 8} gives size 100,
// duration 8 and intact false. Only types are compared, not ranges.
SettingsRead merge_settings(std::string_view stored) {
  SettingsRead read{defaults(), true};
  const auto parsed = parse_json(stored);
  if (!parsed || !parsed->is_object()) {
    read.intact = false;
    return read;
  }
  for (auto& [key, value] : read.settings.items()) {
    const auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (same_kind(*it, value))
      value = *it;
    else
      read.intact = false;
  }
  return read;
}

SettingsRead read_settings(db::Connection& c, std::int64_t owner, SettingsFaults* faults) {
  const auto row = c.query_one("SELECT settings FROM game_notice_settings WHERE user_id = ?", {owner});
  // Having nothing stored is normal, not a fault.
  if (!row) return {defaults(), true};
  SettingsRead read = merge_settings(row->at("settings").get_ref<const std::string&>());
  if (!read.intact && faults) faults->report(owner);
  return read;
}

Json settings(db::Connection& c, std::int64_t owner, SettingsFaults* faults) {
  return read_settings(c, owner, faults).settings;
}

// Writes the document unchecked; its types are judged only when it is read back.
void save(db::Connection& c, std::int64_t owner, const Json& value) {
  c.exec("INSERT INTO game_notice_settings (user_id, settings) VALUES (?, ?) "
         "ON CONFLICT (user_id) DO UPDATE SET settings = excluded.settings",
         {owner, dump(value)});
}

void expire_all(db::Connection& c, std::int64_t owner) {
  // The rows stay for the history. An expired row also fails the merge lookup in enqueue, so the
  // next gift starts a new notice.
  c.exec("UPDATE game_notices SET expires_at = 0 WHERE user_id = ?", {owner});
}

std::optional<std::int64_t> enqueue(db::Connection& c, const service::GiftNotice& notice, double now,
                                    SettingsFaults* faults) {
  const Json s = settings(c, notice.user_id, faults);
  // Without a usable catalog entry an empty object stands in, so the lookups below fall back to
  // the gift's own data.
  const Json metadata =
      notice.catalog_entry && notice.catalog_entry->is_object() ? *notice.catalog_entry : Json::object();
  const auto diamonds = diamond_value(metadata);

  // A negative count must not get through: the merge adds it to the stored count.
  if (notice.count <= 0 || !bool_setting(s, "enabled")) return std::nullopt;
  if (text_setting(s, "filter_mode") == "selected" && !listed(s.at("gift_ids"), notice.gift_id))
    return std::nullopt;
  const std::int64_t threshold = int_setting(s, "min_diamonds");
  // 0 turns the threshold off, so gifts of unknown price pass too. With 10, a gift worth 10
  // passes, while 9 or an unknown price does not.
  if (threshold != 0 && (!diamonds || *diamonds < threshold)) return std::nullopt;

  // The key outranks the name, so a sender who changes names still merges. Identity and gift id
  // are cut before the lookup because the row stores the cut text; an uncut long value would never
  // match it.
  const std::string identity = text::cut(notice.sender_key.empty() ? notice.sender : notice.sender_key, kSenderMax);
  const std::string gift_id = text::cut(notice.gift_id, kGiftIdMax);
  const double expires = now + static_cast<double>(int_setting(s, "duration"));
  const std::string image_url = text_member(metadata, "preview_url");
  const std::string name = display_name(metadata, notice.name);

  std::int64_t id = 0;
  // Both time limits are strict: a notice updated at 100.0 merges a gift at 101.9 but not one at
  // 102.0. Since each merge renews updated_at, a steady run of gifts can grow one notice far
  // beyond two seconds.
  const auto recent = c.query_one(
      "SELECT id FROM game_notices WHERE user_id = ? AND gift_id = ? AND sender_key = ? AND "
      "source = ? AND updated_at > ? AND expires_at > ? ORDER BY id DESC LIMIT 1",
      {notice.user_id, gift_id, identity, notice.source, now - kMergeWindowSeconds, now});
  if (recent) {
    id = recent->at("id").get<std::int64_t>();
    // The new expiry counts from this gift, so merging keeps the notice on screen longer. The
    // creation time, sender and diamond count stay those of the first gift.
    c.exec("UPDATE game_notices SET count = count + ?, updated_at = ?, expires_at = ?, name = ?, "
           "image_url = ? WHERE id = ?",
           {notice.count, now, expires, name, image_url, id});
  } else {
    // The placeholder is for display only; the identity used for merging stays empty.
    std::string sender = text::cut(notice.sender, kSenderMax);
    if (sender.empty()) sender = kUnknownSender;
    c.exec("INSERT INTO game_notices (user_id, gift_id, name, sender, source, count, image_url, "
           "diamond_count, created_at, updated_at, expires_at, sender_key) "
           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
           {notice.user_id, gift_id, name, sender, notice.source, notice.count, image_url, diamonds,
            now, now, expires, identity});
    // Read before anything else can insert on this connection.
    id = c.last_insert_id();
  }

  // Everything older than the 500th newest notice goes; the index makes this one short scan.
  const auto oldest_kept = c.query_one(
      "SELECT id FROM game_notices WHERE user_id = ? ORDER BY id DESC LIMIT 1 OFFSET ?",
      {notice.user_id, kKeptNotices - 1});
  // With fewer than 500 notices there is no such row and nothing is deleted. With ids 1 to 501 the
  // row found is 2, so only 1 goes.
  if (oldest_kept)
    c.exec("DELETE FROM game_notices WHERE user_id = ? AND id < ?",
           {notice.user_id, oldest_kept->at("id").get<std::int64_t>()});
  return id;
}

// The private view keeps its history even while notices are off; the public one gets an empty
// array, so the member is present either way.
Json snapshot(db::Connection& c, std::int64_t owner, bool is_public, double since, double now,
              SettingsFaults* faults) {
  const Json s = settings(c, owner, faults);
  Json active = Json::array();
  const bool shown = bool_setting(s, "enabled") && (!is_public || text_setting(s, "output") == "both");
  if (shown) {
    // A stored negative would pass the type check, and SQLite takes a negative LIMIT as no limit
    // at all.
    const std::int64_t limit = std::max<std::int64_t>(int_setting(s, "max_visible"), 0);
    // A merge moves updated_at forward, so a notice already fetched shows up again after `since`
    // once it has grown.
    for (auto& row : c.query("SELECT * FROM game_notices WHERE user_id = ? AND expires_at > ? AND "
                             "updated_at > ? ORDER BY updated_at DESC, id DESC LIMIT ?",
                             {owner, now, since, limit}))
      active.push_back(std::move(row));
  }
  Json history = Json::array();
  if (!is_public) {
    for (auto& row : c.query("SELECT * FROM game_notices WHERE user_id = ? ORDER BY id DESC LIMIT ?",
                             {owner, kHistoryLength}))
      history.push_back(std::move(row));
  }
  return Json{{"settings", s}, {"active", std::move(active)}, {"history", std::move(history)}};
}

}  // namespace fragtide::notices
