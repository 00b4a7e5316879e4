/*
 * Serves the notice settings, test notices and the browser output over HTTP, on top of the queue's
 * snapshot, save and enqueue operations. The creator's routes sit behind the session guard and
 * answer with a fresh snapshot; the output routes find their creator by the key in the address.
 * Settings and notices are written under the core's lock, which is released before the answer is
 * built, while snapshots are read without it. Installation creates the tables and the registry
 * before it registers the routes that need them.
 */
#include "notices/notification_routes.hpp"

#include <memory>
#include <mutex>

#include "common/json.hpp"
#include "notices/notice_bodies.hpp"
#include "service/live_state.hpp"

namespace fragtide::notices {
namespace {

// Holds references only, so the copies captured by the route handlers need the core and the
// registry to outlive the app's routes.
struct Parts {
  const service::ServiceCore& core;
  NoticeRegistry& registry;
};

// Relies on the `user` entry of the request state, so it is called only from routes behind the
// session guard.
std::int64_t user_id_of(const web::Request& request) {
  return request.state["user"]["id"].get<std::int64_t>();
}

// The creator's private snapshot plus the native window's status.
web::Response settings_response(const Parts& parts, std::int64_t user_id) {
  Json answer = parts.core.database.unit([&](db::Connection& c) {
    // A `since` of 0 lies before any real update time, so the answer carries the active notices
    // however old their last update is.
    return snapshot(c, user_id, false, 0, parts.registry.clock().wall_seconds(), &parts.registry.faults());
  });
  answer["native"] = parts.registry.native_status();
  return web::Response::json(answer);
}

web::Response read_settings_route(const Parts& parts, web::Request& request) {
  const std::int64_t user_id = user_id_of(request);
  // Loading the settings has a side effect: the native window now follows this creator, just as it
  // does after a save.
  parts.registry.set_owner(user_id);
  return settings_response(parts, user_id);
}

web::Response save_settings_route(const Parts& parts, web::Request& request) {
  const Json document = NoticeSettings::from(request.json);
  service::protect_origin(request);
  // Checked before the lock is taken, so a bad list leaves the stored settings and the followed
  // creator as they were.
  if (!NoticeSettings::gift_ids_valid(document)) throw Refusal(400, kGiftIdsMessage, FieldKey{"gift_ids"});
  const std::int64_t user_id = user_id_of(request);
  {
    std::lock_guard lock(parts.core.lock);
    // Saving and expiring share one unit and one hold of the lock, so a test notice cannot be
    // queued between the two.
    parts.core.database.unit([&](db::Connection& c) {
      save(c, user_id, document);
      // Switching off ends the running notices for good; switching on again revives none.
      if (!document.at("enabled").get<bool>()) expire_all(c, user_id);
    });
  }
  // Reached only after the unit succeeded; an exception from it leaves the followed creator
  // unchanged.
  parts.registry.set_owner(user_id);
  return settings_response(parts, user_id);
}

// The gift a test notice shows: the named one, or the first of the catalog; with the creator's
// display name applied.
std::optional<Json> test_gift(const Parts& parts, std::int64_t user_id, const std::string& gift_id) {
  auto& catalog = parts.core.seams.catalog();
  // An id the catalog does not know gives no entry, and the test then goes out without catalog
  // data.
  std::optional<Json> entry = gift_id.empty() ? catalog.first() : catalog.find(gift_id);
  if (entry) entry = catalog.named(*entry, catalog.display_names(user_id));
  return entry;
}

web::Response test_route(const Parts& parts, web::Request& request) {
  const NoticeTest body = NoticeTest::from(request.json);
  service::protect_origin(request);
  const std::int64_t user_id = user_id_of(request);
  // The attempt is recorded here, before anything is written, so a test that ends in the 400 below
  // still uses up the second.
  if (!parts.registry.begin_test(user_id)) throw Refusal(429, kTestTooSoon);

  const std::optional<Json> entry = test_gift(parts, user_id, body.gift_id);
  // Without an id and without a catalog entry the gift is "0"; an id such as "77" that finds no
  // entry is kept as sent, and a found entry's own string id replaces either.
  std::string gift_id = body.gift_id.empty() ? "0" : body.gift_id;
  if (entry && member(*entry, "id").is_string()) gift_id = entry->at("id").get<std::string>();

  std::optional<std::int64_t> written;
  {
    std::lock_guard lock(parts.core.lock);
    written = parts.core.database.unit([&](db::Connection& c) {
      const service::GiftNotice notice{user_id, gift_id, kTestGiftName, kTestSender, 3, "simulation", entry, ""};
      return enqueue(c, notice, parts.registry.clock().wall_seconds(), &parts.registry.faults());
    });
  }
  if (!written) throw Refusal(400, kTestNotWritten);
  return settings_response(parts, user_id);
}

// The owner of a public output address; 404 (without a store lookup for a malformed key).
std::int64_t output_owner(const Parts& parts, const std::string& key) {
  if (!service::overlay_key_form(key)) throw Refusal(404);
  const auto owner = service::find_overlay_owner(parts.core, key);
  if (!owner) throw Refusal(404);
  return *owner;
}

// What streaming software may see: the active notices without creator, sender key or creation
// time, and the layout members of the settings.
Json public_notices(const Parts& parts, std::int64_t owner) {
  const Json full = parts.core.database.unit([&](db::Connection& c) {
    return snapshot(c, owner, true, 0, parts.registry.clock().wall_seconds(), &parts.registry.faults());
  });
  Json active = Json::array();
  for (const Json& notice : full.at("active")) {
    Json item = Json::object();
    // Members are copied by name, so one added to the snapshot later stays private until it is
    // listed here.
    for (const char* key : {"id", "gift_id", "name", "sender", "source", "count", "image_url",
                            "diamond_count", "updated_at", "expires_at"})
      item[key] = notice.at(key);
    active.push_back(std::move(item));
  }
  Json settings = Json::object();
  for (const char* key : {"position", "size", "duration", "max_visible"}) settings[key] = full.at("settings").at(key);
  return Json{{"active", std::move(active)}, {"settings", std::move(settings)}};
}

void register_routes(web::App& app, const Parts& parts, const service::Accounts& accounts,
                     const localization::Localization& l10n, const std::filesystem::path& page) {
  const web::Guard guard = accounts.session_guard();
  const auto session = web::RouteOptions::guarded(guard);
  // The session first, then the body's fields; the origin is checked by the handler after both.
  auto with_body = [&guard](const web::Schema& schema) {
    return web::RouteOptions::guarded(guard, schema);
  };
  app.get("/api/game-notifications", [parts](web::Request& r) { return read_settings_route(parts, r); },
          session);
  app.post("/api/game-notifications/settings",
           [parts](web::Request& r) { return save_settings_route(parts, r); },
           with_body(NoticeSettings::schema()));
  app.post("/api/game-notifications/test", [parts](web::Request& r) { return test_route(parts, r); },
           with_body(NoticeTest::schema()));
  app.get("/gift-notifications/{key}", [parts, &l10n, page](web::Request& r) {
    output_owner(parts, r.param("key"));
    web::Response response = l10n.page(page);
    // Keeps the page out of caches, so a later load comes back here and has its key checked again.
    response.set_header("Cache-Control", "no-store");
    return response;
  });
  app.get("/api/gift-notifications/{key}", [parts](web::Request& r) {
    web::Response response = web::Response::json(public_notices(parts, output_owner(parts, r.param("key"))));
    response.set_header("Cache-Control", "no-store");
    return response;
  });
}

}  // namespace

NoticeRegistry& install_with_clock(web::App& app, service::Context& context, const TimeSource& clock) {
  const service::ServiceCore& core = context.core;
  core.database.unit([](db::Connection& c) { init(c); });
  // The context owns the registry, while the seams and the handlers only refer to it. The registry
  // in turn keeps a reference to the clock, which must outlive it.
  NoticeRegistry& registry = context.keep(std::make_unique<NoticeRegistry>(core.database, clock));
  core.seams.install_notices(registry);
  register_routes(app, Parts{core, registry}, context.accounts, context.localization,
                  context.resources / "static" / kOutputPage);
  return registry;
}

void install(web::App& app, service::Context& context) { install_with_clock(app, context, system_time()); }

}  // namespace fragtide::notices
