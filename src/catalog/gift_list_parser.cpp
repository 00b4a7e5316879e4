/*
 * Walks the gift entries of a decoded answer once and builds one flat row per kept gift. A
 * list-level failure throws, while an entry-level failure just raises the skipped count and moves
 * on. The small helpers turn loosely typed JSON into an id text, a non-negative number or null,
 * and a picture URL that the given hosts permit. No state outlives the call.
 */
#include "catalog/gift_list_parser.hpp"

#include <cstdint>
#include <limits>
#include <unordered_set>

#include "common/text.hpp"

namespace fragtide::catalog {

namespace {

// The id as text: a text as it is, an integer in decimal; anything else has no usable text.
std::string id_text(const Json& id) {
  if (id.is_string()) return id.get<std::string>();
  // The unsigned case comes first because an unsigned number also counts as an integer; read as
  // signed, an id above the signed 64-bit maximum would turn negative.
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  return {};
}

// Works on the text, so the number of digits is not limited. "0" and "000" fail, and a negative
// integer fails on its minus sign. Leading zeros are kept, so "007" and "7" are two different ids.
bool valid_id(const std::string& id) {
  if (id.empty() || !text::all_ascii_digits(id)) return false;
  return id.find_first_not_of('0') != std::string::npos;  // above 0
}

// An integer of at least 0 that SQLite can hold; booleans and fractions are not integers.
Json counted(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? Json(static_cast<std::int64_t>(v)) : Json(nullptr);
  }
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::int64_t>();
  return nullptr;
}

std::string first_allowed_url(const Json& entry, const ImageHosts& hosts) {
  const auto image = entry.find("image");
  if (image == entry.end() || !image->is_object()) return {};
  const auto list = image->find("url_list");
  if (list == image->end() || !list->is_array()) return {};
  for (const Json& url : *list) {
    if (image_value_allowed(url, hosts)) return url.get<std::string>();
  }
  return {};
}

}  // namespace

ParsedGiftList parse_gift_list(const Json& answer, const ImageHosts& hosts) {
  if (!answer.is_object()) throw GiftListError(kGiftListFormatMessage);
  const auto gifts = answer.find("gifts");
  if (gifts == answer.end() || !gifts->is_array() || gifts->empty()) throw GiftListError(kGiftListFormatMessage);

  ParsedGiftList result;
  std::unordered_set<std::string> seen;
  std::size_t looked = 0;
  for (const Json& entry : *gifts) {
    if (looked++ == kMaxGiftEntries) break;
    if (!entry.is_object()) {
      ++result.skipped;
      continue;
    }
    const auto id_member = entry.find("id");
    const std::string id = id_member == entry.end() ? std::string{} : id_text(*id_member);
    const auto name_member = entry.find("name");
    // Checked as it is kept (cut), so that a kept name is never blank.
    const std::string name = name_member != entry.end() && name_member->is_string()
                                 ? text::cut(name_member->get_ref<const std::string&>(), kMaxGiftNameLength)
                                 : std::string{};
    const bool name_ok = !text::trim(name).empty();
    // The id is inserted only after the other two tests pass, so an entry with a blank name does
    // not claim its id and a later valid entry with that id is still kept. Among valid entries the
    // first one wins.
    if (!valid_id(id) || !name_ok || !seen.insert(id).second) {
      ++result.skipped;
      continue;
    }
    Json row = Json::object();
    row["id"] = id;
    row["name"] = name;
    row["image_url"] = first_allowed_url(entry, hosts);
    row["preview_url"] = row["image_url"].get_ref<const std::string&>().empty()
                             ? std::string{}
                             : preview_path(image_key(row["image_url"].get_ref<const std::string&>()));
    const auto diamonds = entry.find("diamond_count");
    row["diamond_count"] = diamonds == entry.end() ? Json(nullptr) : counted(*diamonds);
    row["coin_count"] = nullptr;
    const auto type_member = entry.find("type");
    const Json type = type_member == entry.end() ? Json(nullptr) : counted(*type_member);
    row["type"] = type;
    // Type 1 gives true, type 0 or 2 gives false, and a missing or unusable type stays null so
    // that unknown is not mistaken for false.
    row["streakable"] = type.is_null() ? Json(nullptr) : Json(type.get<std::int64_t>() == 1);
    result.rows.push_back(std::move(row));
  }
  if (result.rows.empty()) throw GiftListError(kNoValidGiftMessage);
  return result;
}

}  // namespace fragtide::catalog
