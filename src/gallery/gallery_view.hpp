#pragma once
// The gallery view that the editor, the dashboard and the gallery overlay render: the stored
// document merged over the defaults, and one card per shown gift rule joined with the catalog.
// Computed on every snapshot, never stored.
#include <optional>
#include <string>

#include "common/errors.hpp"

namespace fragtide::gallery {

// The catalog as the view reads it, for one creator.
class CardSource {
 public:
  virtual ~CardSource() = default;
  // The catalog row of a gift id with the creator's display names added, or nothing.
  virtual std::optional<Json> row(const std::string& gift_id) = 0;
  // The local picture address of a catalog picture URL, else the URL unchanged.
  virtual std::string cached_url(const std::string& url) = 0;
};

// The view of a stored document (any JSON; a non-object counts as empty) for a rules document:
// every stored member over the defaults, `cards` the sorted card views (at most max_items), and
// `card_settings` the stored cards as they are.
Json gallery_view(const Json& document, const Json& rules, CardSource& source);

}  // namespace fragtide::gallery
