/*
 * Builds the catalog and its display names, hands both to the rest of the service through a view
 * and registers the HTTP routes. The order in install matters: the names need the catalog's
 * directory, and the view and the routes hold references to both objects. The context keeps those
 * objects alive.
 */
#include "catalog/catalog_subsystem.hpp"

#include <memory>

#include "catalog/catalog_routes.hpp"
#include "service/seams/gift_catalog_view.hpp"

namespace fragtide::catalog {

namespace {

// What the service reads of the catalog: in-memory lookups only.
class CatalogView final : public service::GiftCatalogView {
 public:
  CatalogView(const GiftCatalog& catalog, const GiftNames& names) : catalog_(catalog), names_(names) {}
  std::optional<Json> find(const std::string& gift_id) override { return catalog_.find(gift_id); }
  std::optional<std::string> version() override { return catalog_.version(); }
  // Works on a copy of the state, so the returned row stays valid when a later refresh replaces
  // the items.
  std::optional<Json> first() override {
    const Json items = catalog_.snapshot().value("items", Json::array());
    if (!items.is_array() || items.empty()) return std::nullopt;
    return items.front();
  }
  std::string cached_url(const std::string& url) override { return catalog_.cached_url(url); }
  Json display_names(std::optional<std::int64_t> owner) override { return names_.list(owner); }
  Json named(const Json& row, const Json& names) override { return names_.display(row, names); }

 private:
  const GiftCatalog& catalog_;
  const GiftNames& names_;
};

}  // namespace

void install(web::App& app, service::Context& context) {
  GiftCatalog& catalog =
      context.keep(std::make_unique<GiftCatalog>(options_from_environment(context.data / "tiktok_catalog", context.env)));
  // One reader of the display names for the catalog's routes and, through the seam, for every
  // other subsystem that shows gift names.
  GiftNames& names = context.keep(std::make_unique<GiftNames>(
      catalog.directory(), load_official_names(context.localization.root() / kOfficialNamesFile)));
  context.core.seams.install_catalog(context.keep(std::make_unique<CatalogView>(catalog, names)));
  register_image_route(app, catalog);
  install_catalog_routes(app, context, catalog, names);
}

// The handler captures the catalog by reference, so the catalog must outlive the app's use of this
// route.
void register_image_route(web::App& app, GiftCatalog& catalog) {
  app.get("/gift-image/{key}", [&catalog](web::Request& request) {
    GiftCatalog::Image image;
    web::Response response;
    // Finding the picture and building its response share one try, so a failure in either gives
    // the same 404.
    try {
      image = catalog.image(request.param("key"));
      response = web::Response::file(image.path, image.content_type);
    } catch (const std::exception&) {
      throw Refusal(404, kImageUnavailableMessage);
    }
    // no-cache lets a browser keep its copy but makes it ask again before use, since a key can
    // serve new content after a refetch.
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Content-Type-Options", "nosniff");
    return response;
  });
}

}  // namespace fragtide::catalog
