// Fuzz target for the cloud settings document: any text that parses as JSON is read as a local
// document and as a cloud snapshot. Each ends in a normalised document or in the document's own
// refusal; an accepted document survives the trip to the cloud and back unchanged, and a
// normalised document is its own normal form.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/cloud_settings.hpp"
#include "common/json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fragtide;
  using namespace fragtide::cloud;
  const auto input = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!input) return 0;

  try {
    const Json valid = validate(*input);
    fuzz::require(validate(valid) == valid, "validate is idempotent");
    const Json cloud = to_cloud(*input);
    const Json snapshot = {{"exists", true},
                           {"version", "v"},
                           {"profile", cloud["profile"]},
                           {"preferences", {{"settings", cloud["preferences"]}}},
                           {"rules", cloud["rules"]},
                           {"gallery_items", cloud["gallery_items"]}};
    const auto back = from_cloud(snapshot);
    fuzz::require(back.has_value() && *back == valid, "round trip through the cloud");
  } catch (const SettingsError& e) {
    fuzz::require(std::string_view(e.what()) == kLocalSettingsMessage, "local refusal message");
  }

  try {
    if (const auto doc = from_cloud(*input)) fuzz::require(validate(*doc) == *doc, "snapshot gives a normal form");
  } catch (const SettingsError& e) {
    fuzz::require(std::string_view(e.what()) == kCloudSettingsMessage, "cloud refusal message");
  }
  return 0;
}
