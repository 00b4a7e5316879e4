#include "catalog/catalog_subsystem.hpp"

#include <memory>

#include "catalog/catalog_routes.hpp"
#include "service/seams/gift_catalog_view.hpp"

namespace fragtide::catalog {

namespace {

// What the service reads of the catalog: in-memory lookups only.
class CatalogView final : public service::GiftCatalogView {
 public:
  explicit CatalogView(const GiftCatalog& catalog) : catalog_(catalog) {}
  std::optional<Json> find(const std::string& gift_id) override { return catalog_.find(gift_id); }
  std::optional<std::string> version() override { return catalog_.version(); }
  std::optional<Json> first() override {
    const Json items = catalog_.snapshot().value("items", Json::array());
    if (!items.is_array() || items.empty()) return std::nullopt;
    return items.front();
  }
  std::string cached_url(const std::string& url) override { return catalog_.cached_url(url); }

 private:
  const GiftCatalog& catalog_;
};

}  // namespace

GiftCatalog& install_catalog(web::App& app, service::Context& context) {
  GiftCatalog& catalog =
      context.keep(std::make_unique<GiftCatalog>(options_from_environment(context.data / "tiktok_catalog", context.env)));
  context.core.seams.install_catalog(context.keep(std::make_unique<CatalogView>(catalog)));
  register_image_route(app, catalog);
  return catalog;
}

void install(web::App& app, service::Context& context) {
  GiftCatalog& catalog = install_catalog(app, context);
  install_catalog_routes(app, context, catalog);
}

void register_image_route(web::App& app, GiftCatalog& catalog) {
  app.get("/gift-image/{key}", [&catalog](web::Request& request) {
    GiftCatalog::Image image;
    web::Response response;
    try {
      image = catalog.image(request.param("key"));
      response = web::Response::file(image.path, image.content_type);
    } catch (const std::exception&) {
      throw Refusal(404, kImageUnavailableMessage);
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Content-Type-Options", "nosniff");
    return response;
  });
}

}  // namespace fragtide::catalog
