#include "gallery/gallery_subsystem.hpp"

#include <memory>

#include "gallery/gallery_routes.hpp"
#include "gallery/gallery_views.hpp"

namespace fragtide::gallery {

void install(web::App& app, service::Context& context) {
  // Display names live in the catalog's folder; this reader shares the store with the catalog
  // routes (each unit of work opens its own connection).
  const catalog::GiftNames& names = context.keep(std::make_unique<catalog::GiftNames>(
      context.data / "tiktok_catalog",
      catalog::load_official_names(context.localization.root() / catalog::kOfficialNamesFile)));
  const GalleryViews& views =
      context.keep(std::make_unique<GalleryViews>(context.core.seams.catalog(), names));
  context.core.seams.install_snapshot(context.keep(std::make_unique<GallerySnapshot>(views)));
  const GalleryRouteParts& parts = context.keep(std::make_unique<GalleryRouteParts>(
      GalleryRouteParts{context.core, context.accounts, context.localization, context.resources, views}));
  register_gallery_routes(app, parts);
}

}  // namespace fragtide::gallery
