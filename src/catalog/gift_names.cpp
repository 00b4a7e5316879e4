/*
 * Keeps Japanese gift names per owner in a small SQLite table and merges them, together with a
 * read-only list loaded from a JSON file, into catalog rows. Saving trims and checks the texts
 * before they reach the table. Reading returns rows keyed by gift id, which is the shape the merge
 * step looks names up in. A caller that may need to undo a change fetches the old row first and
 * hands it back afterwards. The merge works on copies, so the catalog snapshot passed in stays as
 * it was.
 */
#include "catalog/gift_names.hpp"

#include <unicode/utf8.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>
#include <utility>

#include "catalog/catalog_limits.hpp"
#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"

namespace fragtide::catalog {
namespace {

constexpr double kBusyTimeout = 10.0;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS display_names (
  owner INTEGER NOT NULL,
  gift_id TEXT NOT NULL,
  name_ja TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  updated_at REAL NOT NULL,
  PRIMARY KEY (owner, gift_id)
)
)sql";

constexpr const char* kNameRefused = "日本語表示名は日本語を含む1〜80文字で入力してください。";
constexpr const char* kNoteRefused = "確認資料・登録理由は500文字以内です。";

// Hiragana and katakana, or CJK ideographs (extension A and the unified block).
bool is_japanese(UChar32 c) {
  // The first range covers both kana blocks, including the long vowel mark U+30FC. Half-width
  // katakana (from U+FF61) lie outside both ranges, so a name written only in them does not count
  // as Japanese.
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF);
}

// The trimmed name is acceptable: some Japanese, at most 80 characters, no control character.
bool name_acceptable(std::string_view name) {
  bool japanese = false;
  std::size_t count = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(name.data());
  const auto size = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < size;) {
    UChar32 c = 0;
    // Advances i past one whole code point, so the limit counts characters and not bytes: "バラ" is
    // 6 bytes but counts as 2. Malformed bytes give a negative c, which counts as a character but
    // never as Japanese.
    U8_NEXT(bytes, i, size, c);
    if (c >= 0 && c < 0x20) return false;
    japanese = japanese || is_japanese(c);
    ++count;
  }
  return japanese && count <= limits::kGiftDisplayName.max;
}

[[noreturn]] void bad_file(const std::filesystem::path& file, const std::string& what) {
  throw OfficialNamesError(file.string() + ": " + what);
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) bad_file(file, "cannot be read (the list of reviewed official gift names must ship with the program)");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs while the constructor builds its database member, so the folder is prepared before the
// database gets its path.
std::filesystem::path store_file(const std::filesystem::path& catalog_folder) {
  platform::prepare_private_folder(catalog_folder);
  return catalog_folder / kDisplayNamesFile;
}

// The static empty text gives the returned reference something lasting to point to when the member
// is not a string. Otherwise the reference points into the row and is valid only as long as the
// row is.
const std::string& text_member(const Json& row, std::string_view key) {
  static const std::string empty;
  const Json& v = member(row, key);
  return v.is_string() ? v.get_ref<const std::string&>() : empty;
}

}  // namespace

// One bad entry fails the whole load, and the message names the file and the entry. A null note
// becomes an empty text. An empty name_ja is accepted here and handled in display.
OfficialNames load_official_names(const std::filesystem::path& file) {
  const auto document = parse_json(read_file(file));
  if (!document) bad_file(file, "is not valid JSON");
  const Json& gifts = member(*document, "gifts");
  if (!gifts.is_object()) bad_file(file, "has no object member \"gifts\"");
  OfficialNames names;
  for (auto it = gifts.begin(); it != gifts.end(); ++it) {
    const std::string where = "entry \"" + it.key() + "\"";
    if (!text::all_ascii_digits(it.key())) bad_file(file, where + ": a gift id is decimal digits");
    const Json& entry = it.value();
    if (!entry.is_object()) bad_file(file, where + " is not an object");
    if (!member(entry, "name_ja").is_string()) bad_file(file, where + ": \"name_ja\" must be a text");
    const Json& note = member(entry, "note");
    if (!note.is_null() && !note.is_string()) bad_file(file, where + ": \"note\" must be a text");
    names[it.key()] = OfficialName{entry["name_ja"].get<std::string>(),
                                   note.is_string() ? note.get<std::string>() : std::string()};
  }
  return names;
}

GiftNames::GiftNames(const std::filesystem::path& catalog_folder, OfficialNames official,
                     const TimeSource& clock)
    : database_(store_file(catalog_folder)),
      official_(std::move(official)),
      clock_(clock) {
  database_.unit(kBusyTimeout, [](db::Connection& c) { c.exec(kSchema); });
}

Json GiftNames::list(std::optional<std::int64_t> owner) const {
  Json names = Json::object();
  if (!owner) return names;
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    for (auto& row : c.query("SELECT owner, gift_id, name_ja, note, updated_at FROM display_names "
                             "WHERE owner = ? ORDER BY gift_id",
                             {*owner})) {
      // The id is copied out before the row is moved into the result, since the row can't be read
      // afterwards.
      const std::string id = row["gift_id"].get<std::string>();
      names[id] = std::move(row);
    }
  });
  return names;
}

void GiftNames::save(std::int64_t owner, const std::string& gift_id, const std::string& name,
                     const std::string& note) {
  // The limits hold for what is stored: the trimmed texts.
  const std::string trimmed_name = text::trim(name);
  const std::string trimmed_note = text::trim(note);
  if (!name_acceptable(trimmed_name)) throw DisplayNameRefused(kNameRefused, "name_ja");
  if (text::length(trimmed_note) > limits::kGiftNameNoteMax) throw DisplayNameRefused(kNoteRefused, "note");
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    // The primary key on owner and gift_id turns a second save for the same gift into an update,
    // so an owner has at most one name per gift.
    c.exec("INSERT INTO display_names (owner, gift_id, name_ja, note, updated_at) VALUES (?, ?, ?, ?, ?) "
           "ON CONFLICT (owner, gift_id) DO UPDATE SET name_ja = excluded.name_ja, "
           "note = excluded.note, updated_at = excluded.updated_at",
           {owner, gift_id, trimmed_name, trimmed_note, clock_.wall_seconds()});
  });
}

void GiftNames::clear(std::int64_t owner, const std::string& gift_id) {
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    c.exec("DELETE FROM display_names WHERE owner = ? AND gift_id = ?", {owner, gift_id});
  });
}

std::optional<Json> GiftNames::find(std::int64_t owner, const std::string& gift_id) const {
  return database_.unit(kBusyTimeout, [&](db::Connection& c) {
    return c.query_one("SELECT owner, gift_id, name_ja, note, updated_at FROM display_names "
                       "WHERE owner = ? AND gift_id = ?",
                       {owner, gift_id});
  });
}

// Restores what find returned before a change. The current row goes first, so the plain insert
// cannot hit the primary key, and with no previous row the gift simply ends up without a name. The
// old updated_at is written back instead of the current time, which makes the restored row equal
// to the earlier one.
void GiftNames::put_back(std::int64_t owner, const std::string& gift_id, const std::optional<Json>& previous) {
  database_.unit(kBusyTimeout, [&](db::Connection& c) {
    c.exec("DELETE FROM display_names WHERE owner = ? AND gift_id = ?", {owner, gift_id});
    if (!previous) return;
    c.exec("INSERT INTO display_names (owner, gift_id, name_ja, note, updated_at) VALUES (?, ?, ?, ?, ?)",
           {owner, gift_id, text_member(*previous, "name_ja"), text_member(*previous, "note"),
            member(*previous, "updated_at").get<double>()});
  });
}

Json GiftNames::display(const Json& row, const Json& names) const {
  Json out = row;
  const std::string id = text_value(member(row, "id"));
  const std::string original = text_member(row, "name");
  const auto official = official_.find(id);
  const Json& own = member(names, id);

  std::string name_ja;
  std::string origin = "provider";
  std::string note;
  // A reviewed entry outranks the owner's own name. For original "Rose", reviewed "ローズ" and own
  // "バラ", the display name is "ローズ"; without the reviewed entry it is "バラ", and with neither it
  // stays "Rose".
  if (official != official_.end()) {
    origin = "official_reviewed";
    note = official->second.note;
    name_ja = official->second.name_ja;
  } else if (own.is_object()) {
    origin = "user_display_name";
    note = text_member(own, "note");
  }
  // An official entry without a name still owns the origin and the note, but the creator's
  // name shows until the entry is filled in.
  if (name_ja.empty() && own.is_object()) name_ja = text_member(own, "name_ja");
  const std::string display = name_ja.empty() ? original : name_ja;

  Json search = Json::array();
  using Candidates = std::initializer_list<const std::string*>;
  // Keeps the first occurrence of each text in this order. Original "Rose" with name_ja "バラ" gives
  // "Rose" and "バラ", because the display name repeats the second.
  for (const std::string* candidate : Candidates{&original, &name_ja, &display}) {
    bool seen = false;
    for (const auto& s : search) seen = seen || s == *candidate;
    if (!seen) search.push_back(*candidate);
  }
  out["original_name"] = original;
  out["name_ja"] = name_ja;
  out["display_name"] = display;
  out["name_origin"] = origin;
  out["name_note"] = note;
  out["search_names"] = std::move(search);
  return out;
}

Json GiftNames::decorate(std::optional<std::int64_t> owner, const Json& snapshot) const {
  const Json names = list(owner);
  Json out = snapshot;
  Json items = Json::array();
  for (const auto& row : member(snapshot, "items")) items.push_back(display(row, names));
  out["items"] = std::move(items);
  // The digest covers the owner's stored rows, including updated_at, so saving the same name again
  // at a later time also changes it. Reviewed names and the catalog rows do not enter it. Without
  // an owner it is the digest of an empty object.
  out["name_revision"] = crypto::sha256_hex(canonical_dump(names));
  return out;
}

}  // namespace fragtide::catalog
