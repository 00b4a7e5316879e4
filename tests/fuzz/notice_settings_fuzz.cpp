// Fuzz target for the notice settings, both ways they come in: the request body of the settings
// route (JSON parse, schema, choices, gift id form) and the stored settings text read back by the
// queue. Beyond "no crash": reading a stored text never fails and always yields every member with
// its default's type, and a document the route accepts is stored and read back unchanged, so a
// body that passes the checks but cannot be read back is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "notices/game_notifications.hpp"
#include "notices/notice_bodies.hpp"

namespace {

using namespace fragtide;

constexpr std::size_t kBodyLimit = 1 << 20;  // the routes' default body limit

void require(bool condition) {
  if (!condition) std::abort();
}

// The kind the queue reads a member as (a stored 150 parses as unsigned, the default 100 as signed).
bool same_kind(const Json& a, const Json& b) {
  if (a.is_number_integer() || b.is_number_integer()) return a.is_number_integer() && b.is_number_integer();
  return a.type() == b.type();
}

void check_stored_read(std::string_view text) {
  const notices::SettingsRead read = notices::merge_settings(text);
  require(read.settings.size() == notices::defaults().size());
  for (const auto& [key, value] : notices::defaults().items())
    require(read.settings.contains(key) && same_kind(read.settings.at(key), value));
}

void check_body(const Json& body) {
  Json document;
  try {
    document = notices::NoticeSettings::from(notices::NoticeSettings::schema().validate(body));
  } catch (const ValidationError&) {
    return;
  }
  const auto in = [&](const char* key, std::int64_t lo, std::int64_t hi) {
    const auto v = document.at(key).get<std::int64_t>();
    return v >= lo && v <= hi;
  };
  require(in("size", 70, 150) && in("duration", 3, 10) && in("min_diamonds", 0, 1000000) &&
          in("max_visible", 1, 5) && document.at("gift_ids").size() <= 100);
  if (!notices::NoticeSettings::gift_ids_valid(document)) return;
  const notices::SettingsRead read = notices::merge_settings(dump(document));
  require(read.intact && read.settings == document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kBodyLimit) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_stored_read(text);
  if (const auto body = parse_json(text)) check_body(*body);
  return 0;
}
