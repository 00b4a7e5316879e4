#include "service/live_state.hpp"

#include <chrono>
#include <cmath>

#include "common/json.hpp"
#include "localization/localization.hpp"

namespace fragtide::service {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);

std::int64_t progress_of(std::int64_t kills, std::int64_t target) {
  const double ratio = static_cast<double>(kills) * 100.0 / static_cast<double>(std::max<std::int64_t>(target, 1));
  // nearbyint under the default rounding mode sends halves to the even neighbour.
  return std::min<std::int64_t>(100, static_cast<std::int64_t>(std::nearbyint(ratio)));
}

// (revision, gallery_revision[, connection]): a stream sends only when this changes.
Json change_marker(const Json& snapshot) {
  Json marker = Json::array({snapshot["revision"], snapshot.value("gallery_revision", Json())});
  if (snapshot.contains("connection")) marker.push_back(snapshot["connection"]);
  return marker;
}

// Unsubscribes a stream from the change feed however its coroutine ends.
struct Subscription {
  ChangeFeed& feed;
  std::uint64_t token;
  ~Subscription() { feed.unsubscribe(token); }
};

web::asio::awaitable<void> stream_state(web::WsSession& ws, const ServiceCore& core,
                                        const Accounts& accounts, std::int64_t user_id,
                                        bool is_public) {
  co_await ws.accept();
  Subscription subscription{core.changes, core.changes.subscribe(user_id, [&ws] { ws.wake(); })};
  Json previous;
  while (ws.is_open()) {
    if (!is_public) {
      bool valid = co_await ws.run_blocking([&] {
        try {
          accounts.require_user(ws.request());
          return true;
        } catch (const HttpError&) {
          return false;
        }
      });
      if (!valid) {
        co_await ws.close(4401);
        co_return;
      }
    }
    Json snapshot = co_await ws.run_blocking([&] {
      Json s = user_snapshot(core, user_id, is_public);
      if (!is_public)
        s["connection"] = core.hooks.connection_snapshot ? core.hooks.connection_snapshot(user_id)
                                                         : Json::object();
      return s;
    });
    Json marker = change_marker(snapshot);
    if (marker != previous) {
      if (!co_await ws.send_text(dump(snapshot))) co_return;
      previous = std::move(marker);
    }
    if (co_await ws.wait(kPollInterval) == web::WaitResult::closed) co_return;
  }
}

}  // namespace

bool overlay_key_form(std::string_view key) {
  if (key.size() < 20 || key.size() > 80) return false;
  for (char ch : key) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::int64_t> find_overlay_owner(const ServiceCore& core, const std::string& key) {
  auto row = core.database.unit([&](db::Connection& c) {
    return c.query_one("SELECT id FROM users WHERE overlay_key = ?", {key});
  });
  if (!row) return std::nullopt;
  return (*row)["id"].get<std::int64_t>();
}

Json user_snapshot(const ServiceCore& core, std::int64_t user_id, bool is_public) {
  auto [user, events] = core.database.unit([&](db::Connection& c) {
    auto row = c.query_one("SELECT * FROM users WHERE id = ?", {user_id});
    if (!row) throw HttpError(404);
    auto log = c.query(
        "SELECT id, kind, label, field, delta, created_at, source, gift_key FROM events "
        "WHERE user_id = ? AND stream_no = ? ORDER BY id DESC LIMIT 18",
        {user_id, (*row)["stream_no"].get<std::int64_t>()});
    return std::pair{std::move(*row), std::move(log)};
  });
  const std::int64_t kills = user["kills"].get<std::int64_t>();
  const std::int64_t target = user["target"].get<std::int64_t>();
  Json s = Json::object();
  for (const char* key : {"name", "game", "kills", "target", "base_target", "game_kills", "matches",
                          "likes", "stream_no", "theme", "revision", "last_event"})
    s[key] = user[key];
  s["remaining"] = std::max<std::int64_t>(0, target - kills);
  s["progress"] = progress_of(kills, target);
  s["completed"] = kills >= target;
  s["events"] = Json(std::move(events));
  if (core.hooks.catalog_version) s["gallery_revision"] = core.hooks.catalog_version();
  if (!is_public) {
    s["email"] = user["email"];
    s["overlay_key"] = user["overlay_key"];
    s["rules"] = parse_json(user["rules"].get<std::string>()).value_or(Json::object());
    if (core.hooks.gift_settings_version)
      s["gift_settings_version"] = core.hooks.gift_settings_version(user);
  }
  if (core.hooks.extend_snapshot) core.hooks.extend_snapshot(s, user, is_public);
  return s;
}

void register_live_routes(web::App& app, const ServiceCore& core, const Accounts& accounts,
                          const localization::Localization& l10n,
                          const std::filesystem::path& resource_root) {
  web::RouteOptions session;
  session.guard = accounts.session_guard();
  app.get(
      "/api/me",
      [&core](web::Request& request) {
        return web::Response::json(
            user_snapshot(core, request.state["user"]["id"].get<std::int64_t>(), false));
      },
      session);

  app.get("/overlay/{overlay_key}", [&core, &l10n, page = resource_root / "static" / "overlay.html"](
                                        web::Request& request) {
    const std::string& key = request.param("overlay_key");
    if (!overlay_key_form(key) || !find_overlay_owner(core, key)) throw HttpError(404);
    return l10n.page(page);
  });

  app.get("/api/public/{overlay_key}", [&core](web::Request& request) {
    auto owner = find_overlay_owner(core, request.param("overlay_key"));
    if (!owner) throw HttpError(404);
    auto response = web::Response::json(user_snapshot(core, *owner, true));
    response.set_header("Cache-Control", "no-store");
    return response;
  });

  app.websocket("/api/live", [&core, &accounts](web::WsSession& ws) -> web::asio::awaitable<void> {
    std::optional<std::int64_t> user_id = co_await ws.run_blocking([&]() -> std::optional<std::int64_t> {
      try {
        protect_origin(ws.request());
        return accounts.require_user(ws.request())["id"].get<std::int64_t>();
      } catch (const HttpError&) {
        return std::nullopt;
      }
    });
    if (!user_id) {
      co_await ws.reject(4401);
      co_return;
    }
    co_await stream_state(ws, core, accounts, *user_id, false);
  });

  app.websocket("/api/live/{overlay_key}",
                [&core, &accounts](web::WsSession& ws) -> web::asio::awaitable<void> {
                  auto owner = co_await ws.run_blocking(
                      [&] { return find_overlay_owner(core, ws.request().param("overlay_key")); });
                  if (!owner) {
                    co_await ws.reject(4404);
                    co_return;
                  }
                  co_await stream_state(ws, core, accounts, *owner, true);
                });
}

}  // namespace fragtide::service
