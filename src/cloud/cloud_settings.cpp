/*
 * Translates settings both ways through one set of checks. `checked` tests a whole document and
 * copies out its normalised form; `validate` runs it on local input, `to_cloud` splits its result
 * into profile, preferences, rule rows and gallery rows, and `rebuilt` joins a snapshot's parts
 * again and hands the result to `checked`. The small helpers report a misfit by throwing `Unfit`,
 * which `validate` and `from_cloud` turn into `SettingsError`, so a helper belongs inside one of
 * those try blocks or after a successful `validate`.
 */
#include "cloud/cloud_settings.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <unordered_map>

#include "common/text.hpp"

namespace fragtide::cloud {
namespace {

// One failed check; turned into the message of the side that was read.
struct Unfit {};

[[noreturn]] void unfit() { throw Unfit{}; }
void require(bool ok) {
  if (!ok) unfit();
}

// A value that is not an object has no members to find, so a wrong type fails here just like a
// missing name. The reference points into `obj`, which must outlive it.
const Json& need(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end()) unfit();
  return *it;
}

const Json& need_object(const Json& obj, const char* name) {
  const Json& v = need(obj, name);
  require(v.is_object());
  return v;
}

// A whole number within [lo, hi]; booleans and fractions are not numbers here.
std::int64_t integer_in(const Json& v, std::int64_t lo, std::int64_t hi) {
  // Unsigned values are compared before the cast: 18446744073709551615 would turn into -1 as a
  // signed number. `hi` must not be negative, or its own cast would let huge values through.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    require(u <= static_cast<std::uint64_t>(hi));
    require(static_cast<std::int64_t>(u) >= lo);
    return static_cast<std::int64_t>(u);
  }
  require(v.is_number_integer());
  const auto i = v.get<std::int64_t>();
  require(i >= lo && i <= hi);
  return i;
}

const std::string& string_of(const Json& v) {
  require(v.is_string());
  const auto& s = v.get_ref<const std::string&>();
  // Text that is not UTF-8 could not be written back out as JSON.
  require(text::is_valid_utf8(s));
  return s;
}

// A string of lo to hi code points.
const std::string& text_in(const Json& v, std::size_t lo, std::size_t hi) {
  const std::string& s = string_of(v);
  const std::size_t n = text::length(s);
  require(n >= lo && n <= hi);
  return s;
}

const std::string& one_of(const Json& v, std::initializer_list<std::string_view> allowed) {
  const std::string& s = string_of(v);
  require(std::find(allowed.begin(), allowed.end(), s) != allowed.end());
  return s;
}

bool boolean(const Json& v) {
  require(v.is_boolean());
  return v.get<bool>();
}

// `#1a2B3c` passes and `#fff` fails on length. The length test comes first so that the range after
// `#` exists; the cast is needed because isxdigit is undefined for negative char values.
bool is_colour(const std::string& s) {
  return s.size() == 7 && s[0] == '#' &&
         std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::string_view mapped(const auto& table, std::string_view from) {
  for (const auto& [a, b] : table)
    if (a == from) return b;
  unfit();
}

// An action counts as known when EFFECTS has a cloud effect for it, so `rule_row` cannot meet an
// unmapped action in a validated document.
void check_action(const Json& rule) {
  (void)mapped(EFFECTS, string_of(need(rule, "action")));
}

// The action, enabled flag and amount every rule carries.
void check_common(const Json& rule) {
  require(rule.is_object());
  check_action(rule);
  boolean(need(rule, "enabled"));
  integer_in(need(rule, "amount"), 1, 1000);
}

// An absent option is fine and stays absent; a present null is not. A name without its own branch
// falls through to `boolean`, so a new entry in GALLERY_OPTIONS of another type needs a branch
// here.
void check_optional(const Json& gallery, std::string_view name) {
  auto it = gallery.find(name);
  if (it == gallery.end()) return;
  const Json& v = *it;
  if (name == "image_size") integer_in(v, 32, 160);
  else if (name == "max_items") integer_in(v, 1, 40);
  else if (name == "align") one_of(v, {"start", "center", "end"});
  else if (name == "background" || name == "text_color") require(is_colour(string_of(v)));
  else if (name == "background_opacity") integer_in(v, 0, 100);
  else boolean(v);  // animate, show_details
}

// Members are optional but must fit when present. Those not named here are let through, because
// the card is later copied whole.
void check_card(const Json& card) {
  require(card.is_object());
  if (auto it = card.find("label"); it != card.end()) text_in(*it, 0, 24);
  if (auto it = card.find("image_url"); it != card.end()) {
    const std::string& url = text_in(*it, 0, 600);
    if (!url.empty())
      require(url.rfind("https://", 0) == 0 && url.find_first_of("<>") == std::string::npos);
  }
  if (auto it = card.find("category"); it != card.end())
    one_of(*it, {"auto", "rescue", "sabotage", "special"});
  if (auto it = card.find("visible"); it != card.end()) boolean(*it);
  if (auto it = card.find("order"); it != card.end()) integer_in(*it, 0, 200);
}

// Works in two stages: the tests down to the cards, then the copy. The copy indexes constant JSON
// with `[]`, which requires the member to exist, so a member added there needs a `need` or `find`
// above it.
Json checked(const Json& doc) {
  require(doc.is_object());
  require(integer_in(need(doc, "schema_version"), 1, 1) == 1);
  const Json& config = need_object(doc, "config");
  const Json& rules = need_object(doc, "rules");
  const Json& gallery = need_object(doc, "gallery");

  // The limits of 2 to 45 apply to the trimmed name, while the copy below keeps the name as given.
  const std::string& name = string_of(need(config, "name"));
  const std::size_t trimmed = text::length(text::trim(name));
  require(trimmed >= 2 && trimmed <= 45);
  one_of(need(config, "game"), {"APEX", "COD", "VALORANT", "FORTNITE", "OTHER"});
  one_of(need(config, "theme"), {"cyan", "amber", "violet", "cute", "fps", "cyber", "minimal"});
  integer_in(need(config, "base_target"), 1, 999999);

  const Json& like = need_object(rules, "like");
  const Json& follow = need_object(rules, "follow");
  integer_in(need(like, "step"), 1, 100000);
  const Json& gifts = need(rules, "gifts");
  require(gifts.is_array() && gifts.size() <= 40);
  check_common(like);
  check_common(follow);
  for (const Json& gift : gifts) check_common(gift);

  std::set<std::string> ids;
  std::set<std::string> gift_ids;
  // Folded name -> whether the most recent rule of that name carried a TikTok identifier.
  std::unordered_map<std::string, bool> last_with_id;
  for (const Json& gift : gifts) {
    const std::string& id = text_in(need(gift, "id"), 1, 32);
    // Rule ids must differ because cards, `gift_order` and `gift_identifiers` refer to rules by id
    // alone.
    require(ids.insert(id).second);
    const std::string& gname = text_in(need(gift, "name"), 1, 80);
    std::string gift_id;
    if (auto it = gift.find("gift_id"); it != gift.end()) {
      gift_id = string_of(*it);
      require(gift_id.empty() || (gift_id.size() <= 32 && text::all_ascii_digits(gift_id)));
    }
    // A name may repeat only among rules that have identifiers. "Rose" with 11 and "rose" with 22
    // pass, since both fold to one name and both carry one; if either lacks it, the second is
    // refused. Looking at the latest rule is enough, as a rule without an identifier already
    // blocks any later one of that name.
    const std::string folded = text::casefold(gname);
    if (auto seen = last_with_id.find(folded); seen != last_with_id.end())
      require(!gift_id.empty() && seen->second);
    last_with_id[folded] = !gift_id.empty();
    if (!gift_id.empty()) require(gift_ids.insert(gift_id).second);
  }

  one_of(need(gallery, "theme"), {"cute", "fps", "cyber", "minimal"});
  one_of(need(gallery, "mode"), {"grid", "strip"});
  boolean(need(gallery, "show_effect"));
  const Json& cards = need_object(gallery, "cards");
  integer_in(need(gallery, "size"), 60, 150);
  integer_in(need(gallery, "columns"), 2, 8);
  for (std::string_view option : GALLERY_OPTIONS) check_optional(gallery, option);
  require(cards.size() <= 40);
  for (const auto& [key, card] : cards.items()) {
    // A card must belong to a gift rule, which is why the ids are collected before the gallery is
    // looked at.
    require(ids.count(key) == 1);
    check_card(card);
  }

  // The normalised form.
  Json out = Json::object();
  out["schema_version"] = 1;
  out["config"] = {{"name", config["name"]}, {"game", config["game"]},
                   {"base_target", config["base_target"]}, {"theme", config["theme"]}};
  Json gift_rules = Json::array();
  for (const Json& g : gifts)
    gift_rules.push_back({{"id", g["id"]}, {"name", g["name"]},
                          {"gift_id", g.value("gift_id", std::string())},
                          {"enabled", g["enabled"]}, {"action", g["action"]},
                          {"amount", g["amount"]}});
  out["rules"] = {
      {"like", {{"enabled", like["enabled"]}, {"step", like["step"]}, {"action", like["action"]},
                {"amount", like["amount"]}}},
      {"follow", {{"enabled", follow["enabled"]}, {"action", follow["action"]},
                  {"amount", follow["amount"]}}},
      {"gifts", std::move(gift_rules)}};
  Json g = Json::object();
  for (const char* m : {"theme", "mode", "size", "columns", "show_effect", "cards"}) g[m] = gallery[m];
  // No defaults are filled in: an option left out stays out.
  for (std::string_view option : GALLERY_OPTIONS)
    if (auto it = gallery.find(option); it != gallery.end()) g[std::string(option)] = *it;
  out["gallery"] = std::move(g);
  return out;
}

// `rule` must come from a validated document: an unmapped action would throw `Unfit` where
// `to_cloud` does not catch it. `trigger` is the like step, or 1 for follow and gift rows.
Json rule_row(std::string_view type, const Json& key, const Json& trigger, const Json& rule,
              const Json& label) {
  return {{"event_type", type},
          {"event_key", key},
          {"trigger_count", trigger},
          {"effect", mapped(EFFECTS, rule["action"].get<std::string>())},
          {"amount", rule["amount"]},
          {"enabled", rule["enabled"]},
          {"label", label}};
}

// Reverses `to_cloud`. Many values are copied without a check of their own, because the assembled
// document goes through `checked` at the end; the tests here cover what the joining itself relies
// on.
Json rebuilt(const Json& snapshot) {
  const Json& preferences = need_object(snapshot, "preferences");
  const Json& stored = need_object(preferences, "settings");
  require(integer_in(need(stored, "schema_version"), 1, 1) == 1);

  Json config = need_object(stored, "app");
  config["name"] = need(need_object(snapshot, "profile"), "display_name");

  // Identifiers and order may both be absent: rules then get an empty `gift_id` and keep the row
  // order.
  Json identifiers = Json::object();
  if (auto it = stored.find("gift_identifiers"); it != stored.end()) {
    require(it->is_object());
    identifiers = *it;
  }
  Json order = Json::array();
  if (auto it = stored.find("gift_order"); it != stored.end()) {
    require(it->is_array());
    order = *it;
  }

  Json rules = Json::object();
  Json gifts = Json::array();
  const Json& rows = need(snapshot, "rules");
  require(rows.is_array());
  // Rows of other event types are skipped, yet still need a known effect, an amount and an enabled
  // flag. A second like or follow row replaces the first; if either kind is missing, `checked`
  // refuses the document.
  for (const Json& row : rows) {
    require(row.is_object());
    const std::string_view action = mapped(REVERSE, string_of(need(row, "effect")));
    const Json& amount = need(row, "amount");
    const Json& enabled = need(row, "enabled");
    const Json& type = need(row, "event_type");
    if (type == "gift") {
      const Json& key = need(row, "event_key");
      Json gift_id = "";
      if (key.is_string())
        if (auto it = identifiers.find(key.get<std::string>()); it != identifiers.end()) gift_id = *it;
      gifts.push_back({{"id", key}, {"name", need(row, "label")}, {"gift_id", gift_id},
                       {"enabled", enabled}, {"action", action}, {"amount", amount}});
      // More gift rules than a document may hold would fail validation anyway; stopping here
      // keeps a hostile answer from making the sort below slow.
      require(gifts.size() <= 40);
    } else if (type == "like") {
      rules["like"] = {{"enabled", enabled}, {"step", need(row, "trigger_count")},
                       {"action", action}, {"amount", amount}};
    } else if (type == "follow") {
      rules["follow"] = {{"enabled", enabled}, {"action", action}, {"amount", amount}};
    }
  }

  // Listed identifiers first, in list order; the rest keep their row order.
  std::unordered_map<std::string, std::size_t> listed;
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i].is_string()) listed.emplace(order[i].get<std::string>(), i);
  // Ids not listed get `order.size()`, one past the last index. With the order g2, g1 and rows g1,
  // g3, g2 the positions are 1, 2 and 0, giving g2, g1, g3.
  auto position = [&](const Json& id) {
    if (!id.is_string()) return order.size();
    auto it = listed.find(id.get<std::string>());
    return it == listed.end() ? order.size() : it->second;
  };
  std::stable_sort(gifts.begin(), gifts.end(), [&](const Json& a, const Json& b) {
    return position(a["id"]) < position(b["id"]);
  });
  rules["gifts"] = std::move(gifts);

  Json gallery = need_object(stored, "gallery");
  Json cards = Json::object();
  const Json& items = need(snapshot, "gallery_items");
  require(items.is_array());
  for (const Json& item : items) {
    require(item.is_object());
    // `style` holds the whole card, so the item's separate label, image and order fields are not
    // read back. A repeated `gift_id` keeps the last item.
    cards[string_of(need(item, "gift_id"))] = need(item, "style");
  }
  gallery["cards"] = std::move(cards);

  // Calls `checked` rather than `validate` so that a failure is still `Unfit` and gets the cloud
  // message instead of the local one.
  return checked(Json{{"schema_version", 1}, {"config", std::move(config)},
                      {"rules", std::move(rules)}, {"gallery", std::move(gallery)}});
}

}  // namespace

Json validate(const Json& document) {
  try {
    return checked(document);
  } catch (const Unfit&) {
    throw SettingsError(std::string(kLocalSettingsMessage));
  }
}

Json to_cloud(const Json& document) {
  const Json doc = validate(document);
  const Json& config = doc["config"];
  const Json& rules = doc["rules"];
  const Json& gallery = doc["gallery"];

  Json app = {{"game", config["game"]}, {"base_target", config["base_target"]},
              {"theme", config["theme"]}};
  Json cloud_gallery = Json::object();
  for (const char* m : {"theme", "mode", "size", "columns", "show_effect"}) cloud_gallery[m] = gallery[m];
  for (std::string_view option : GALLERY_OPTIONS)
    if (auto it = gallery.find(option); it != gallery.end())
      cloud_gallery[std::string(option)] = *it;

  // Rule rows have no field for a gift's position or its `gift_id`; these two members of the
  // preferences carry them.
  Json order = Json::array();
  Json identifiers = Json::object();
  Json rows = Json::array();
  rows.push_back(rule_row("like", "like", rules["like"]["step"], rules["like"], "like"));
  rows.push_back(rule_row("follow", "follow", 1, rules["follow"], "follow"));
  for (const Json& gift : rules["gifts"]) {
    order.push_back(gift["id"]);
    identifiers[gift["id"].get<std::string>()] = gift["gift_id"];
    rows.push_back(rule_row("gift", gift["id"], 1, gift, gift["name"]));
  }

  Json items = Json::array();
  // Label, image and order are lifted out of the card, with defaults when absent; `style` keeps
  // the card itself unchanged, so those defaults do not come back on the way in.
  for (const auto& [key, card] : gallery["cards"].items())
    items.push_back({{"gift_id", key},
                     {"label", card.value("label", std::string())},
                     {"image_url", card.value("image_url", std::string())},
                     {"display_order", card.value("order", 0)},
                     {"style", card}});

  return {{"profile", {{"display_name", config["name"]}}},
          {"preferences", {{"schema_version", 1}, {"app", std::move(app)},
                           {"gallery", std::move(cloud_gallery)}, {"gift_order", std::move(order)},
                           {"gift_identifiers", std::move(identifiers)}}},
          {"rules", std::move(rows)},
          {"gallery_items", std::move(items)}};
}

std::optional<Json> from_cloud(const Json& snapshot) {
  try {
    require(snapshot.is_object());
    auto exists = snapshot.find("exists");
    if (exists == snapshot.end() || *exists == false) return std::nullopt;
    // A null, a number or a string equals neither true nor false, so such a reply is an error
    // rather than "nothing stored".
    require(*exists == true);
    return rebuilt(snapshot);
  } catch (const Unfit&) {
    throw SettingsError(std::string(kCloudSettingsMessage));
  } catch (const Json::exception&) {
    throw SettingsError(std::string(kCloudSettingsMessage));
  }
}

}  // namespace fragtide::cloud
