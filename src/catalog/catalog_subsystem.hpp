#pragma once
// The gift catalog joins the stream service: one GiftCatalog over <data>/tiktok_catalog, kept
// for the life of the service, its lookup and version handed to event processing and the live
// state, and the public picture route.
#include "catalog/gift_catalog.hpp"
#include "service/context.hpp"
#include "web/app.hpp"

namespace fragtide::catalog {

inline constexpr const char* kImageUnavailableMessage = "ギフト画像を取得できませんでした";

// The stream service's catalog subsystem (its entry in the subsystem list).
void install(web::App& app, service::Context& context);

// GET /gift-image/{key}: the cached or freshly fetched picture, public (overlays load it without
// a session). Any failure is 404; "?v=" in the address only busts caches and is ignored.
void register_image_route(web::App& app, GiftCatalog& catalog);

}  // namespace fragtide::catalog
