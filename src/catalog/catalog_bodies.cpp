/*
 * Turns the JSON bodies of three gift catalog routes into typed structs in two steps: schema()
 * states the accepted fields, bounds and defaults, and from() copies a body that has passed it.
 * Validation must come first, because from() throws on a missing key or a wrong type. Each schema
 * is built on first use and then shared by later calls.
 */
#include "catalog/catalog_bodies.hpp"

#include "catalog/catalog_limits.hpp"

namespace fragtide::catalog {

const web::Schema& GiftDisplayName::schema() {
  static const web::Schema schema{
      // The name store checks the trimmed texts against kGiftDisplayName and kGiftNameNoteMax.
      web::text_field("name_ja").length(limits::kGiftDisplayName.min, limits::kGiftDisplayNameInputMax).require(),
      web::text_field("note").max_len(limits::kGiftNameNoteInputMax).otherwise(""),
  };
  return schema;
}

// A request may omit note, yet it is read with at(), so the validated body has to carry the
// schema's default.
GiftDisplayName GiftDisplayName::from(const Json& validated) {
  return {validated.at("name_ja").get<std::string>(), validated.at("note").get<std::string>()};
}

// Both flags default to false, so leaving one out never counts as a confirmation.
const web::Schema& GiftObservation::schema() {
  static const web::Schema schema{
      web::text_field("observed_id").max_len(limits::kObservedIdMax).require(),
      web::text_field("observed_name").length(limits::kObservedName.min, limits::kObservedName.max).require(),
      web::text_field("context").length(limits::kObservationContext.min, limits::kObservationContext.max).require(),
      web::bool_field("identity_checked").otherwise(false),
      web::bool_field("image_matches").otherwise(false),
      web::text_field("expected_image_url").max_len(limits::kExpectedImageUrlMax).require(),
  };
  return schema;
}

// The values fill the struct by position, so their order must follow the member declarations; two
// swapped strings would still compile.
GiftObservation GiftObservation::from(const Json& validated) {
  return {validated.at("observed_id").get<std::string>(),
          validated.at("observed_name").get<std::string>(),
          validated.at("context").get<std::string>(),
          validated.at("identity_checked").get<bool>(),
          validated.at("image_matches").get<bool>(),
          validated.at("expected_image_url").get<std::string>()};
}

const web::Schema& CatalogSettings::schema() {
  static const web::Schema schema{
      web::int_field("refresh_interval").range(limits::kRefreshInterval.min, limits::kRefreshInterval.max).require(),
  };
  return schema;
}

CatalogSettings CatalogSettings::from(const Json& validated) {
  return {validated.at("refresh_interval").get<std::int64_t>()};
}

}  // namespace fragtide::catalog
