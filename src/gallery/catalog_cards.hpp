#pragma once
// The card source of one creator over the service's catalog seam and the display names: catalog
// rows are looked up in memory; the creator's names are read from their store once, on the first
// row found, so a gallery without catalog gifts never touches it.
#include <cstdint>
#include <optional>

#include "catalog/gift_names.hpp"
#include "gallery/gallery_view.hpp"
#include "service/seams/gift_catalog_view.hpp"

namespace fragtide::gallery {

class CatalogCards final : public CardSource {
 public:
  // `owner` nothing: rows are shown without display names.
  CatalogCards(service::GiftCatalogView& catalog, const catalog::GiftNames& names,
               std::optional<std::int64_t> owner)
      : catalog_(catalog), names_(names), owner_(owner) {}

  std::optional<Json> row(const std::string& gift_id) override;
  std::string cached_url(const std::string& url) override { return catalog_.cached_url(url); }

 private:
  service::GiftCatalogView& catalog_;
  const catalog::GiftNames& names_;
  std::optional<std::int64_t> owner_;
  std::optional<Json> owner_names_;
};

}  // namespace fragtide::gallery
