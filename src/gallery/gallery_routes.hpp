#pragma once
// The creator's gallery routes (gallery save, combined gift settings save, preview) and the
// editor and overlay pages.
#include <filesystem>

#include "gallery/gallery_views.hpp"
#include "localization/localization.hpp"
#include "service/accounts.hpp"
#include "service/core.hpp"
#include "web/app.hpp"

namespace fragtide::gallery {

struct GalleryRouteParts {
  const service::ServiceCore& core;
  const service::Accounts& accounts;
  const localization::Localization& l10n;
  const std::filesystem::path& resources;
  const GalleryViews& views;
};

void register_gallery_routes(web::App& app, const GalleryRouteParts& parts);

}  // namespace fragtide::gallery
