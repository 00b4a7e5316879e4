// Fuzz target for the request bodies of the gift catalog routes, read the way the web layer reads
// every declared body: the size limit, the JSON parse with its depth limit, then the schema.
// Beyond "no crash": a body the schema accepts must read back into its record without error and
// hold only values inside the declared limits, so a schema that lets a wrong type or an
// out-of-range value through is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "catalog/catalog_bodies.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "service/form_limits.hpp"

namespace {

using namespace fragtide;
namespace limits = service::limits;

constexpr std::size_t kBodyLimit = 1 << 20;  // the routes' default body limit

void require(bool condition) {
  if (!condition) std::abort();
}

bool within(const std::string& s, std::size_t lo, std::size_t hi) {
  const std::size_t n = text::length(s);
  return n >= lo && n <= hi;
}

template <class Body, class Check>
void try_body(const Json& body, Check check) {
  Json validated;
  try {
    validated = Body::schema().validate(body);
  } catch (const ValidationError&) {
    return;
  }
  check(Body::from(validated));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kBodyLimit) return 0;
  const auto body = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;

  try_body<catalog::GiftDisplayName>(*body, [](const catalog::GiftDisplayName& b) {
    require(within(b.name_ja, limits::kGiftDisplayName.min, limits::kGiftDisplayNameInputMax));
    require(within(b.note, 0, limits::kGiftNameNoteInputMax));
  });
  try_body<catalog::GiftObservation>(*body, [](const catalog::GiftObservation& b) {
    require(within(b.observed_id, 0, limits::kObservedIdMax));
    require(within(b.observed_name, limits::kObservedName.min, limits::kObservedName.max));
    require(within(b.context, limits::kObservationContext.min, limits::kObservationContext.max));
    require(within(b.expected_image_url, 0, limits::kExpectedImageUrlMax));
  });
  try_body<catalog::CatalogSettings>(*body, [&](const catalog::CatalogSettings& b) {
    require(b.refresh_interval >= limits::kRefreshInterval.min &&
            b.refresh_interval <= limits::kRefreshInterval.max);
    // Only a JSON integer is an interval: never a text, a float such as 600.0 or a boolean.
    require(body->at("refresh_interval").is_number_integer());
  });
  return 0;
}
