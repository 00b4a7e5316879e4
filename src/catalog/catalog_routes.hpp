#pragma once
// The creator's gift catalog routes: reading the catalog (which starts a due refresh in the
// background), refreshing it by hand, the refresh interval, comparing a gift's picture with a
// fresh copy, and the creator's display names and observations of gifts. Each route checks the
// session, then (when it changes something) the origin, then its body, and calls one operation
// of the catalog, the names or the observations.
#include "catalog/catalog_observations.hpp"
#include "catalog/gift_catalog.hpp"
#include "catalog/gift_names.hpp"
#include "service/context.hpp"
#include "web/app.hpp"

namespace fragtide::catalog {

inline constexpr const char* kGiftNotFoundForName = "ギフトが見つかりません。カタログを確認してください。";
inline constexpr const char* kGiftNotFound = "ギフトが見つかりません";
inline constexpr const char* kPictureChanged = "画像が更新されています。比較画面を開き直して確認してください";
inline constexpr const char* kIntervalNotStored = "更新間隔を保存できませんでした";

struct CatalogParts {
  GiftCatalog& catalog;
  GiftNames& names;
  CatalogObservations& observations;
};

// The routes under /api/gift-catalog. A display-name change raises the creator's revision under
// LOCK and wakes the creator's streams, so pages and overlays show the new name.
void register_catalog_routes(web::App& app, CatalogParts parts, const service::ServiceCore& core,
                             const service::Accounts& accounts);

// Creates the display names (with the official list from the resource folder) and the
// observations over the catalog's folder, keeps them for the life of the service and registers
// the routes. Throws OfficialNamesError when the official list cannot be read: the service does
// not start without it.
void install_catalog_routes(web::App& app, service::Context& context, GiftCatalog& catalog,
                            GiftNames& names);

}  // namespace fragtide::catalog
