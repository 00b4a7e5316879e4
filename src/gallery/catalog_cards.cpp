/*
 * Finds a gift's catalog row and adds display names, which stay as first read while this object
 * lives.
 */
#include "gallery/catalog_cards.hpp"

namespace fragtide::gallery {

std::optional<Json> CatalogCards::row(const std::string& gift_id) {
  auto found = catalog_.find(gift_id);
  if (!found) return std::nullopt;
  if (!owner_names_) owner_names_ = catalog_.display_names(owner_);
  return catalog_.named(*found, *owner_names_);
}

}  // namespace fragtide::gallery
