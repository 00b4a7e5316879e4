// Fuzz target for the gallery document, from both sides it comes in: a gallery input read the way
// the gallery route reads it (size limit, JSON parse with its depth limit, the declared body, then
// the validation against a rules document with the same text as the previous document), and any
// stored text read back into the gallery view. Beyond "no crash": every validated document holds
// every member within its limits, and every view holds at most max_items cards with labels of at
// most 24 characters, so a validation or view that lets an out-of-range value through is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "gallery/gallery_bodies.hpp"
#include "gallery/gallery_document.hpp"
#include "gallery/gallery_view.hpp"

namespace {

using namespace fragtide;

constexpr std::size_t kBodyLimit = 1 << 20;

void require(bool condition) {
  if (!condition) std::abort();
}

// Rule entries "a".."e"; "b" is disabled; "c" has a catalog row.
const Json& rules() {
  static const Json document = [] {
    Json gifts = Json::array();
    for (const char* id : {"a", "b", "c", "d", "e"})
      gifts.push_back({{"id", id}, {"name", std::string("Gift ") + id}, {"gift_id", id[0] == 'c' ? "5655" : ""},
                       {"enabled", id[0] != 'b'}, {"action", "target_plus"}, {"amount", 1}});
    return Json{{"like", Json::object()}, {"follow", Json::object()}, {"gifts", gifts}};
  }();
  return document;
}

class OneRow final : public gallery::CardSource {
 public:
  std::optional<Json> row(const std::string& gift_id) override {
    if (gift_id != "5655") return std::nullopt;
    return Json{{"id", 5655}, {"display_name", "バラ"}, {"preview_url", "/gift-image/x"}, {"diamond_count", 1}};
  }
  std::string cached_url(const std::string& url) override { return url; }
};

bool in_range(const Json& v, std::int64_t lo, std::int64_t hi) {
  return v.is_number_integer() && v.get<std::int64_t>() >= lo && v.get<std::int64_t>() <= hi;
}

bool is_colour(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 7) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s[0] == '#' && s.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos;
}

void check_document(const Json& doc) {
  require(doc.size() == gallery::default_gallery().size());
  require(in_range(doc["size"], 60, 150) && in_range(doc["columns"], 2, 8));
  require(in_range(doc["image_size"], 32, 160) && in_range(doc["max_items"], 1, 40));
  require(in_range(doc["background_opacity"], 0, 100));
  require(is_colour(doc["background"]) && is_colour(doc["text_color"]));
  require(doc["cards"].is_object() && doc["cards"].size() <= gallery::kMaxCards);
  for (const auto& [key, card] : doc["cards"].items()) {
    require(key.size() == 1 && key[0] >= 'a' && key[0] <= 'e');
    require(text::length(card["label"].get<std::string>()) <= gallery::kLabelLength);
    const std::string& url = card["image_url"].get_ref<const std::string&>();
    require(url.empty() || (url.rfind("https://", 0) == 0 && text::length(url) <= gallery::kImageUrlLength &&
                            url.find_first_of("<>") == std::string::npos));
    require(card["visible"].is_boolean() && in_range(card["order"], 0, 200));
  }
}

void check_view(const Json& view) {
  const auto max_items = static_cast<std::size_t>(number(view["max_items"], 1, 40));
  require(view["cards"].is_array() && view["cards"].size() <= max_items);
  for (const auto& card : view["cards"]) {
    require(text::length(card["label"].get<std::string>()) <= gallery::kLabelLength);
    require(card["key"] != "b");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kBodyLimit) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  OneRow source;
  const Json stored = gallery::read_gallery(text);
  check_view(gallery::gallery_view(stored, rules(), source));

  const auto body = parse_json(text);
  if (!body) return 0;
  Json input;
  try {
    input = gallery::gallery_body_schema().validate(*body);
  } catch (const ValidationError&) {
    return 0;
  }
  try {
    const Json doc = gallery::validate_gallery(input, rules(), stored);
    check_document(doc);
    check_view(gallery::gallery_view(doc, rules(), source));
  } catch (const Refusal& refusal) {
    require(refusal.status() == 400 && !refusal.field().empty());
  }
  return 0;
}
