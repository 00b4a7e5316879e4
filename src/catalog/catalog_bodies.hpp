#pragma once
// The request bodies of the gift catalog routes, declared once with their field types and limits
// (the bounds come from the shared form limits, which the pages also read). A route hands
// schema() to the web layer, which answers any body outside it with the one fixed 422; the
// handler then reads the validated body with from().
#include <cstdint>
#include <string>

#include "common/errors.hpp"
#include "web/schema.hpp"

namespace fragtide::catalog {

// PUT /api/gift-catalog/{gift_id}/display-name
struct GiftDisplayName {
  // As sent, blanks around them included (bounded by the input limits); the name store checks
  // the trimmed name (1 to 80 characters) and note (at most 500) with its own messages.
  std::string name_ja;
  std::string note;  // default empty

  static const web::Schema& schema();
  static GiftDisplayName from(const Json& validated);
};

// POST /api/gift-catalog/{gift_id}/observation
struct GiftObservation {
  std::string observed_id;         // at most 32 characters, required
  std::string observed_name;       // 1 to 200 characters
  std::string context;             // 1 to 500 characters
  bool identity_checked = false;
  bool image_matches = false;
  std::string expected_image_url;  // at most 1024 characters, required

  static const web::Schema& schema();
  static GiftObservation from(const Json& validated);
};

// POST /api/gift-catalog/settings: a JSON integer only (not "600", 600.0 or true).
struct CatalogSettings {
  std::int64_t refresh_interval = 0;  // 300 to 86400 seconds

  static const web::Schema& schema();
  static CatalogSettings from(const Json& validated);
};

}  // namespace fragtide::catalog
