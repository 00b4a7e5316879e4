/*
 * Turns the bodies of the notice routes into documents the queue can store or use. The order
 * matters: the schema first settles types, ranges and defaults, from() then checks choices and
 * list entries, and only after that may gift_ids_valid read each id as text.
 */
#include "notices/notice_bodies.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "common/text.hpp"

namespace fragtide::notices {
namespace {

// Expects the member to be present and text, as the schema ensures; otherwise the JSON library's
// own exception escapes instead of a ValidationError.
void require_choice(const Json& body, const char* key, std::initializer_list<std::string_view> allowed) {
  const auto& value = body.at(key).get_ref<const std::string&>();
  if (std::find(allowed.begin(), allowed.end(), value) == allowed.end())
    throw ValidationError(std::string("field '") + key + "': not one of the choices");
}

}  // namespace

// These defaults repeat those of defaults() in game_notifications.cpp. Change both together, or a
// body that omits a member saves something other than what an unsaved creator sees.
const web::Schema& NoticeSettings::schema() {
  static const web::Schema schema{
      web::bool_field("enabled").otherwise(false),
      web::text_field("output").otherwise("self"),
      web::text_field("position").otherwise("top-right"),
      web::int_field("size").range(70, 150).otherwise(100),
      web::int_field("duration").range(3, 10).otherwise(5),
      web::bool_field("sound").otherwise(false),
      web::text_field("filter_mode").otherwise("all"),
      web::array_field("gift_ids").max_len(100).otherwise(Json::array()),
      web::int_field("min_diamonds").range(0, 1000000).otherwise(0),
      web::int_field("max_visible").range(1, 5).otherwise(3),
  };
  return schema;
}

Json NoticeSettings::from(const Json& validated) {
  require_choice(validated, "output", {"self", "both"});
  require_choice(validated, "position", {"top-left", "top-right", "bottom-left", "bottom-right"});
  require_choice(validated, "filter_mode", {"all", "selected"});
  for (const Json& id : validated.at("gift_ids"))
    if (!id.is_string()) throw ValidationError("field 'gift_ids': entries must be texts");
  return validated;
}

// An empty list passes. The limit equals kGiftIdMax, so enqueue does not shorten an accepted id.
bool NoticeSettings::gift_ids_valid(const Json& document) {
  const Json& ids = document.at("gift_ids");
  return std::all_of(ids.begin(), ids.end(), [](const Json& id) {
    const auto& text = id.get_ref<const std::string&>();
    return !text.empty() && text.size() <= 32 && text::all_ascii_digits(text);
  });
}

const web::Schema& NoticeTest::schema() {
  static const web::Schema schema{web::text_field("gift_id").max_len(32).otherwise("")};
  return schema;
}

NoticeTest NoticeTest::from(const Json& validated) { return {validated.at("gift_id").get<std::string>()}; }

}  // namespace fragtide::notices
