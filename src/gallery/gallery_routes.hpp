#pragma once
// The creator's gallery routes (gallery save, combined gift settings save, preview) and the
// editor and overlay pages.
#include <filesystem>

#include "gallery/gallery_views.hpp"
#include "localization/localization.hpp"
#include "service/accounts.hpp"
#include "service/core.hpp"
#include "web/app.hpp"
#include "web/schema.hpp"

namespace fragtide::gallery {

// The bodies: a gallery input, and rules plus gallery with the version they were edited from.
const web::Schema& gallery_body_schema();
const web::Schema& gift_settings_body_schema();

struct GalleryRouteParts {
  const service::ServiceCore& core;
  const service::Accounts& accounts;
  const localization::Localization& l10n;
  const std::filesystem::path& resources;
  const GalleryViews& views;
};

void register_gallery_routes(web::App& app, const GalleryRouteParts& parts);

}  // namespace fragtide::gallery
