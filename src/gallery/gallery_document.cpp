/*
 * Turns gallery input into the document to store, and detects concurrent saves by a hash of the
 * stored rules and gallery. validate_gallery checks the fixed choices, cleans the cards whose
 * entries the rules have, then fills optional members from the input, the previous document or the
 * defaults. In a combined save its cards go on to merge_cards, which adds back cards of removed
 * entries. The version check has to run on the save's own connection before the update, because it
 * compares with the row it reads.
 */
#include "gallery/gallery_document.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "db/database.hpp"

namespace fragtide::gallery {
namespace {

constexpr std::array<std::string_view, 4> kThemes{"cute", "fps", "cyber", "minimal"};
constexpr std::array<std::string_view, 2> kModes{"grid", "strip"};
constexpr std::array<std::string_view, 3> kAligns{"start", "center", "end"};
constexpr std::array<std::string_view, 4> kCategories{"auto", "rescue", "sabotage", "special"};
// Optional members: a null input keeps the previous document's value, when that value is of the
// member's type and within its range (a document stored by hand or by an older version may hold
// anything; its odd values fall back to the default).
struct KeptMember {
  const char* name;
  Json::value_t type;
  // Inclusive limits, read by fits for integer members only.
  std::int64_t lo = 0, hi = 0;
};
constexpr std::array<KeptMember, 8> kKeptMembers{{
    {"image_size", Json::value_t::number_integer, 32, 160},
    {"max_items", Json::value_t::number_integer, 1, 40},
    {"align", Json::value_t::string},
    {"background", Json::value_t::string},
    {"background_opacity", Json::value_t::number_integer, 0, 100},
    {"text_color", Json::value_t::string},
    {"animate", Json::value_t::boolean},
    {"show_details", Json::value_t::boolean},
}};

bool fits(const KeptMember& kept, const Json& value) {
  // The JSON library gives a parsed 64 an unsigned type, which differs from number_integer, so
  // integers are tested with is_number_integer instead of by comparing types.
  if (kept.type == Json::value_t::number_integer) {
    if (!value.is_number_integer()) return false;
    const auto n = value.get<std::int64_t>();
    return n >= kept.lo && n <= kept.hi;
  }
  return value.type() == kept.type;
}

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& allowed, const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  for (auto a : allowed)
    if (a == s) return true;
  return false;
}

[[noreturn]] void refuse(const char* message, std::string field) {
  throw Refusal(400, message, FieldKey{field});
}

bool is_colour(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() != 7 || s[0] != '#') return false;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

bool is_rule_id(const Json& rules, const std::string& key) {
  const Json& gifts = member(rules, "gifts");
  if (!gifts.is_array()) return false;
  for (const auto& entry : gifts)
    if (text_value(member(entry, "id")) == key) return true;
  return false;
}

Json clean_card(const std::string& key, const Json& given) {
  const std::string field = "cards." + key;
  Json card = Json::object();
  // Trimming comes before the cut, so leading spaces do not use up part of the label's length.
  card["label"] = text::cut(text::trim(text_value(member(given, "label"))), kLabelLength);
  const std::string image_url = text::trim(text_value(member(given, "image_url")));
  if (!image_url.empty() &&
      (text::length(image_url) > kImageUrlLength || image_url.rfind("https://", 0) != 0 ||
       image_url.find_first_of("<>") != std::string::npos))
    refuse("画像URLはHTTPSのURLを指定してください", field + ".image_url");
  card["image_url"] = image_url;
  card["visible"] = !has_member(given, "visible") || truthy(given["visible"]);
  const Json category = has_member(given, "category") ? Json(text_value(given["category"])) : Json("auto");
  if (!one_of(kCategories, category)) refuse("無効な分類です", field + ".category");
  card["category"] = category;
  card["order"] = number(member(given, "order"), 0, 200);
  return card;
}

}  // namespace

Json default_gallery() {
  return Json{{"theme", "cute"},          {"size", 100},           {"columns", 4},
              {"mode", "grid"},           {"show_effect", true},   {"cards", Json::object()},
              {"image_size", 64},         {"max_items", 40},       {"align", "start"},
              {"background", "#fffafd"},  {"background_opacity", 94}, {"text_color", "#544171"},
              {"animate", true},          {"show_details", true}};
}

Json read_gallery(std::string_view stored) {
  auto parsed = parse_json(stored);
  // Callers can then look up members without a failure path: an unreadable document simply has
  // none, and validation falls back to defaults.
  if (!parsed || !parsed->is_object()) return Json::object();
  return std::move(*parsed);
}

Json validate_gallery(const Json& input, const Json& rules, const Json& previous) {
  if (!one_of(kThemes, member(input, "theme"))) refuse("無効なデザインです", "theme");
  if (!one_of(kModes, member(input, "mode"))) refuse("無効な表示方法です", "mode");
  const Json& cards_in = member(input, "cards");
  Json cards = Json::object();
  if (cards_in.is_object()) {
    // The limit counts the cards as sent, before unknown ones are dropped: 41 cards are refused
    // even if only 10 belong to existing rule entries.
    if (cards_in.size() > kMaxCards) refuse("ギフトは最大40件です", "cards");
    for (const auto& [key, given] : cards_in.items()) {
      // Skipping comes before clean_card, so a bad picture URL on a card of an unknown entry does
      // not fail the save.
      if (!given.is_object() || !is_rule_id(rules, key)) continue;
      cards[key] = clean_card(key, given);
    }
  }

  Json out = Json::object();
  // Reading a const object with [] needs the key to exist; the request schema ensures this by
  // requiring these five members or giving them defaults.
  for (const char* key : {"theme", "size", "columns", "mode", "show_effect"}) out[key] = input[key];
  out["cards"] = std::move(cards);
  const Json defaults = default_gallery();
  for (const KeptMember& kept : kKeptMembers) {
    const Json& given = member(input, kept.name);
    const Json& before = member(previous, kept.name);
    // Only null counts as not given, so a false for "animate" is kept. With max_items null, a
    // previous 20 stays 20, while a previous 90 is outside 1 to 40 and becomes the default 40.
    out[kept.name] = !given.is_null() ? given : fits(kept, before) ? before : defaults[kept.name];
  }
  // Checked after the merge because fits tests only the type of a string: a previous align or
  // colour carried over has to pass here too, as do the defaults.
  if (!one_of(kAligns, out["align"])) refuse("無効な配置です", "align");
  for (const char* key : {"background", "text_color"})
    if (!is_colour(out[key])) refuse("背景色・文字色は6桁のカラーコードで指定してください", key);
  return out;
}

Json merge_cards(const Json& stored_cards, const Json& validated_cards, const Json& rules,
                 const Json& previous_rules) {
  // Removed before this save, in the stored order (oldest first), then removed by this save.
  std::vector<std::pair<std::string, const Json*>> removed;
  // The pointers refer into stored_cards, which has to stay alive and unchanged until the copies
  // are made below.
  std::vector<std::pair<std::string, const Json*>> removed_now;
  if (stored_cards.is_object()) {
    for (const auto& [key, card] : stored_cards.items()) {
      if (is_rule_id(rules, key)) continue;
      (is_rule_id(previous_rules, key) ? removed_now : removed).emplace_back(key, &card);
    }
  }
  removed.insert(removed.end(), removed_now.begin(), removed_now.end());
  // Cards removed by this save stand last, so the cut falls on older ones first. With 98 older and
  // 5 new there are 103, first_kept is 3, and the three oldest are dropped.
  const std::size_t first_kept = removed.size() > kKeptRemovedCards ? removed.size() - kKeptRemovedCards : 0;
  Json merged = Json::object();
  for (std::size_t i = first_kept; i < removed.size(); ++i) merged[removed[i].first] = *removed[i].second;
  for (const auto& [key, card] : validated_cards.items()) merged[key] = card;
  return merged;
}

std::string gift_settings_version(const Json& user_row) {
  // A column that does not parse still counts by its text, so unequal texts never share a version.
  auto stored = [](const Json& column) {
    const std::string text = column.is_string() ? column.get<std::string>() : std::string{};
    // Hashing the parsed value instead of its text keeps the version the same when only the
    // spacing between JSON tokens differs.
    auto parsed = parse_json(text);
    return parsed ? std::move(*parsed) : Json(text);
  };
  const Json pair = Json::array({stored(member(user_row, "rules")), stored(member(user_row, "gallery_json"))});
  return crypto::sha256_hex(canonical_dump(pair));
}

void check_gift_settings_version(db::Connection& c, std::int64_t user_id, const std::string& expected) {
  auto row = c.query_one("SELECT rules, gallery_json FROM users WHERE id = ?", {user_id});
  // A creator without a row is answered with 404 before any version is compared, so 409 always
  // means the settings differ.
  if (!row) throw Refusal(404);
  if (gift_settings_version(*row) != expected) throw Refusal(409, kStaleVersionMessage);
}

}  // namespace fragtide::gallery
