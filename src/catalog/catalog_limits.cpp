/*
 * Builds the JSON object of catalog form bounds for the pages, giving the limits on trimmed names
 * and notes, not the wider input limits.
 */
#include "catalog/catalog_limits.hpp"

namespace fragtide::catalog::limits {

Json document() {
  return Json{{"gift_display_name", to_json(kGiftDisplayName)},
              {"gift_name_note", {{"max", kGiftNameNoteMax}}},
              {"observed_id", {{"max", kObservedIdMax}}},
              {"observed_name", to_json(kObservedName)},
              {"observation_context", to_json(kObservationContext)},
              {"refresh_interval", to_json(kRefreshInterval)}};
}

}  // namespace fragtide::catalog::limits
