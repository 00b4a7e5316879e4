#include "catalog/catalog_routes.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "catalog/catalog_bodies.hpp"

namespace fragtide::catalog {
namespace {

std::int64_t user_id_of(const web::Request& request) {
  return request.state["user"]["id"].get<std::int64_t>();
}

// The catalog as the creator's pages read it: rows with the creator's display names, and the
// creator's observations of the gifts.
Json decorated(const CatalogParts& parts, std::int64_t user_id, const Json& snapshot, bool with_observations) {
  Json answer = parts.names.decorate(user_id, snapshot);
  if (with_observations) answer["observations"] = parts.observations.list(user_id, snapshot);
  return answer;
}

// Changes the creator's display name of a gift and raises the creator's revision, so that their
// pages and overlays read the names again. The two live in different stores: when the revision
// cannot be raised, the name is put back as it was, and the failed answer is true to what is
// stored. Under the process-wide lock, so that no other name change of this creator comes between
// a change and its undo.
template <class Change>
void change_name(const CatalogParts& parts, const service::ServiceCore& core, std::int64_t user_id,
                 const std::string& gift_id, Change&& change) {
  {
    std::lock_guard lock(core.lock);
    const std::optional<Json> previous = parts.names.find(user_id, gift_id);
    change();
    try {
      core.database.unit([&](db::Connection& c) {
        c.exec("UPDATE users SET revision = revision + 1 WHERE id = ?", {user_id});
      });
    } catch (...) {
      try {
        parts.names.put_back(user_id, gift_id, previous);
      } catch (...) {  // the revision's failure is the one to answer
      }
      throw;
    }
  }
  core.changes.notify(user_id);
}

web::Response read_catalog(const CatalogParts& parts, web::Request& request) {
  return web::Response::json(decorated(parts, user_id_of(request), parts.catalog.ensure(), true));
}

web::Response refresh_catalog(const CatalogParts& parts, web::Request& request) {
  // A failed fetch is no HTTP error: the answer carries state "error" and its message.
  return web::Response::json(decorated(parts, user_id_of(request), parts.catalog.refresh(), true));
}

web::Response compare_image(const CatalogParts& parts, web::Request& request) {
  try {
    return web::Response::json(parts.catalog.compare_image(request.param("gift_id")));
  } catch (const CatalogError& refused) {
    throw Refusal(400, refused.what());
  }
}

web::Response save_display_name(const CatalogParts& parts, const service::ServiceCore& core,
                                web::Request& request) {
  const std::string& gift_id = request.param("gift_id");
  const auto body = GiftDisplayName::from(request.json);
  if (!parts.catalog.find(gift_id)) throw Refusal(404, kGiftNotFoundForName);
  const std::int64_t user_id = user_id_of(request);
  change_name(parts, core, user_id, gift_id, [&] {
    try {
      parts.names.save(user_id, gift_id, body.name_ja, body.note);
    } catch (const DisplayNameRefused& refused) {
      throw Refusal(400, refused.what(), FieldKey{refused.field()});
    }
  });
  return web::Response::json(decorated(parts, user_id, parts.catalog.snapshot(), false));
}

web::Response clear_display_name(const CatalogParts& parts, const service::ServiceCore& core,
                                 web::Request& request) {
  const std::int64_t user_id = user_id_of(request);
  const std::string& gift_id = request.param("gift_id");
  change_name(parts, core, user_id, gift_id, [&] { parts.names.clear(user_id, gift_id); });
  return web::Response::json(decorated(parts, user_id, parts.catalog.snapshot(), false));
}

web::Response save_observation(const CatalogParts& parts, web::Request& request) {
  const auto body = GiftObservation::from(request.json);
  const auto row = parts.catalog.find(request.param("gift_id"));
  if (!row) throw Refusal(404, kGiftNotFound);
  // The creator compared the picture the page showed; a newer one must be looked at first.
  const Json& preview = (*row)["preview_url"];
  if (!preview.is_string() || preview.get_ref<const std::string&>() != body.expected_image_url)
    throw Refusal(409, kPictureChanged);
  try {
    return web::Response::json(parts.observations.save(user_id_of(request), *row, body.observed_id,
                                                       body.observed_name, body.context,
                                                       body.identity_checked, body.image_matches));
  } catch (const ObservationRefused& refused) {
    throw Refusal(400, refused.what(), FieldKey{refused.field()});
  }
}

web::Response clear_observation(const CatalogParts& parts, web::Request& request) {
  parts.observations.clear(user_id_of(request), request.param("gift_id"));
  return web::Response::json(Json{{"ok", true}});
}

web::Response save_settings(const CatalogParts& parts, web::Request& request) {
  const auto body = CatalogSettings::from(request.json);
  try {
    return web::Response::json(parts.catalog.set_interval(Json(body.refresh_interval)));
  } catch (const CatalogError& refused) {
    // The body's bounds are the catalog's; kept for a catalog that narrows them.
    throw Refusal(400, refused.what(), FieldKey{"refresh_interval"});
  } catch (const std::exception&) {
    throw Refusal(503, kIntervalNotStored);
  }
}

}  // namespace

void register_catalog_routes(web::App& app, CatalogParts parts, const service::ServiceCore& core,
                             const service::Accounts& accounts) {
  const web::Guard session = accounts.session_guard();
  const web::Guard changing = accounts.changing_guard();
  using Options = web::RouteOptions;

  app.get("/api/gift-catalog", [parts](web::Request& r) { return read_catalog(parts, r); },
          Options::guarded(session));
  app.post("/api/gift-catalog/refresh", [parts](web::Request& r) { return refresh_catalog(parts, r); },
           Options::guarded(changing));
  app.post("/api/gift-catalog/settings", [parts](web::Request& r) { return save_settings(parts, r); },
           Options::guarded(changing, CatalogSettings::schema()));
  app.post("/api/gift-catalog/{gift_id}/compare-image",
           [parts](web::Request& r) { return compare_image(parts, r); }, Options::guarded(changing));
  app.put("/api/gift-catalog/{gift_id}/display-name",
          [parts, &core](web::Request& r) { return save_display_name(parts, core, r); },
          Options::guarded(changing, GiftDisplayName::schema()));
  app.del("/api/gift-catalog/{gift_id}/display-name",
          [parts, &core](web::Request& r) { return clear_display_name(parts, core, r); },
          Options::guarded(changing));
  app.post("/api/gift-catalog/{gift_id}/observation",
           [parts](web::Request& r) { return save_observation(parts, r); },
           Options::guarded(changing, GiftObservation::schema()));
  app.del("/api/gift-catalog/{gift_id}/observation",
          [parts](web::Request& r) { return clear_observation(parts, r); }, Options::guarded(changing));
}

void install_catalog_routes(web::App& app, service::Context& context, GiftCatalog& catalog,
                            GiftNames& names) {
  CatalogObservations& observations =
      context.keep(std::make_unique<CatalogObservations>(catalog.directory()));
  register_catalog_routes(app, CatalogParts{catalog, names, observations}, context.core, context.accounts);
}

}  // namespace fragtide::catalog
