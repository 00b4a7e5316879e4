/*
 * Builds the gallery's views, snapshot extension and route parts once at start-up and hands them
 * to the context to keep, views first because the extension and the routes both refer to that one
 * object.
 */
#include "gallery/gallery_subsystem.hpp"

#include <memory>

#include "gallery/gallery_routes.hpp"
#include "gallery/gallery_views.hpp"

namespace fragtide::gallery {

void install(web::App& app, service::Context& context) {
  const GalleryViews& views = context.keep(std::make_unique<GalleryViews>(context.core.seams.catalog()));
  context.core.seams.add_snapshot_extension(context.keep(std::make_unique<GallerySnapshot>(views)));
  const GalleryRouteParts& parts = context.keep(std::make_unique<GalleryRouteParts>(
      GalleryRouteParts{context.core, context.accounts, context.localization, context.resources, views}));
  register_gallery_routes(app, parts);
}

}  // namespace fragtide::gallery
