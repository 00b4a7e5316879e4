#pragma once
// The request bodies of the notice routes, declared with their field types and limits. The web
// layer checks types and ranges (schema); the choice members and the list entries' type are
// checked by from(), which raises the same 422 ValidationError.
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "web/schema.hpp"

namespace fragtide::notices {

inline constexpr const char* kGiftIdsMessage = "指定ギフトIDは数字をカンマで区切って入力してください";

// POST /api/game-notifications/settings
struct NoticeSettings {
  static const web::Schema& schema();
  // The complete settings document (all ten members, defaults filled in) from a body the schema
  // accepted. Throws ValidationError for a choice outside its list or a gift id that is not text.
  static Json from(const Json& validated);
  // True when every gift id is 1 to 32 decimal digits (the route's own 400 otherwise).
  static bool gift_ids_valid(const Json& document);
};

// POST /api/game-notifications/test
struct NoticeTest {
  std::string gift_id;  // at most 32 characters; empty: the first gift of the catalog

  static const web::Schema& schema();
  static NoticeTest from(const Json& validated);
};

}  // namespace fragtide::notices
