#pragma once
// The card source of one creator over the service's catalog seam: catalog rows are looked up in
// memory; the creator's display names are read once, on the first row found, so a gallery
// without catalog gifts never touches their store.
#include <cstdint>
#include <optional>

#include "gallery/gallery_view.hpp"
#include "service/seams/gift_catalog_view.hpp"

namespace fragtide::gallery {

class CatalogCards final : public CardSource {
 public:
  // `owner` nothing: rows are shown without display names.
  CatalogCards(service::GiftCatalogView& catalog, std::optional<std::int64_t> owner)
      : catalog_(catalog), owner_(owner) {}

  std::optional<Json> row(const std::string& gift_id) override;
  std::string cached_url(const std::string& url) override { return catalog_.cached_url(url); }

 private:
  service::GiftCatalogView& catalog_;
  std::optional<std::int64_t> owner_;
  std::optional<Json> owner_names_;
};

}  // namespace fragtide::gallery
