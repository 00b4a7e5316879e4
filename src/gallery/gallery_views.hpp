#pragma once
// Gallery views for the snapshot and the preview: the pure view over the catalog seam, with the
// display names of the creator it is built for.
#include <cstdint>
#include <optional>

#include "common/errors.hpp"
#include "service/seams/gift_catalog_view.hpp"
#include "service/seams/snapshot_extension.hpp"

namespace fragtide::gallery {

class GalleryViews {
 public:
  explicit GalleryViews(service::GiftCatalogView& catalog) : catalog_(catalog) {}

  // The view of a document for a rules document, with the owner's display names.
  Json view(const Json& document, const Json& rules, std::optional<std::int64_t> owner) const;
  // The view of a users row (its gallery_json, rules and id).
  Json of_row(const Json& user_row) const;

 private:
  service::GiftCatalogView& catalog_;
};

// The snapshot members of the gallery: `gallery` in both forms (the public one without
// `card_settings`) and the gift settings version.
class GallerySnapshot final : public service::SnapshotExtension {
 public:
  explicit GallerySnapshot(const GalleryViews& views) : views_(views) {}
  std::optional<std::string> gift_settings_version(const Json& user_row) override;
  void extend(Json& snapshot, const Json& user_row, bool is_public) override;

 private:
  const GalleryViews& views_;
};

}  // namespace fragtide::gallery
