#include "service/live_state.hpp"

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/json.hpp"
#include "localization/localization.hpp"

namespace fragtide::service {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);
// An overlay's stream sleeps until the feed wakes it; this only bounds each wait.
constexpr auto kPublicWait = std::chrono::minutes(1);
// A client message ends a stream's wait early, but starts a pass at most this often: a client
// that floods its stream with messages costs a few passes a second, not one per message.
constexpr auto kMessagePassGap = std::chrono::milliseconds(100);

std::int64_t progress_of(std::int64_t kills, std::int64_t target) {
  const double ratio = static_cast<double>(kills) * 100.0 / static_cast<double>(std::max<std::int64_t>(target, 1));
  // nearbyint under the default rounding mode sends halves to the even neighbour.
  return std::min<std::int64_t>(100, static_cast<std::int64_t>(std::nearbyint(ratio)));
}

// (revision, gallery_revision, connection): the private stream sends only when this changes.
Json change_marker(const Json& snapshot) {
  Json marker = Json::array({snapshot["revision"], snapshot.value("gallery_revision", Json())});
  if (snapshot.contains("connection")) marker.push_back(snapshot["connection"]);
  return marker;
}

// The catalog version as a marker member: null while no catalog is installed.
Json catalog_version(const ServiceCore& core) {
  auto version = core.seams.catalog().version();
  return version ? Json(std::move(*version)) : Json();
}

// Unsubscribes a stream from the change feed however its coroutine ends.
struct Subscription {
  ChangeFeed& feed;
  std::uint64_t token;
  ~Subscription() { feed.unsubscribe(token); }
};

// The change marker read cheaply, without building a snapshot: the row's revision (one indexed
// read), the catalog version and, for the private stream, the connection status.
Json current_marker(const ServiceCore& core, std::int64_t user_id, const Json* connection) {
  auto row = core.database.unit([&](db::Connection& c) {
    return c.query_one("SELECT revision FROM users WHERE id = ?", {user_id});
  });
  if (!row) throw Refusal(404);
  Json marker = Json::array({(*row)["revision"], catalog_version(core)});
  if (connection) marker.push_back(*connection);
  return marker;
}

// One pass of the private stream: the session ended, or the snapshot to send when the marker
// moved since the last one sent.
struct Pass {
  bool session_ended = false;
  std::optional<std::pair<Json, std::string>> update;
};

Pass private_pass(const ServiceCore& core, const Accounts& accounts, const web::Request& upgrade,
                  std::int64_t user_id, const Json& previous) {
  try {
    accounts.require_user(upgrade);
  } catch (const Refusal&) {
    return Pass{true, std::nullopt};
  }
  Json connection = core.seams.receivers().connection_snapshot(user_id);
  const Json marker = current_marker(core, user_id, &connection);
  if (marker == previous) return {};
  Json snapshot = user_snapshot(core, user_id, false);
  snapshot["connection"] = std::move(connection);
  Json built = change_marker(snapshot);
  return Pass{false, std::pair{std::move(built), dump(snapshot)}};
}

// The dashboard's stream: polled four times a second, since it also shows the receiver status
// and must notice a session that ended; a change notice ends the wait early.
web::asio::awaitable<void> stream_private(web::WsSession& ws, const ServiceCore& core,
                                          const Accounts& accounts, std::int64_t user_id) {
  co_await ws.accept();
  Subscription subscription{core.changes, core.changes.subscribe(user_id, [&ws] { ws.wake(); })};
  Json previous;
  while (ws.is_open()) {
    const auto pass_began = std::chrono::steady_clock::now();
    Pass pass = co_await ws.run_blocking([&] {
      return private_pass(core, accounts, ws.request(), user_id, previous);
    });
    if (pass.session_ended) {
      co_await ws.close(4401);
      co_return;
    }
    if (pass.update) {
      if (!co_await ws.send_text(std::move(pass.update->second))) co_return;
      previous = std::move(pass.update->first);
    }
    const auto deadline = pass_began + kPollInterval;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
      const auto result = co_await ws.wait(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
      if (result == web::WaitResult::closed) co_return;
      if (result != web::WaitResult::message) break;
      if (std::chrono::steady_clock::now() - pass_began >= kMessagePassGap) break;
    }
  }
}

// Stops watching the public feed however a stream's coroutine ends.
struct Watch {
  PublicFeed& feed;
  std::uint64_t token;
  ~Watch() { feed.unwatch(token); }
};

// An overlay's stream: sends the frame the public feed holds whenever a newer one is published.
// It reads the store once, at the start, and only when no other overlay of the creator is open.
web::asio::awaitable<void> stream_public(web::WsSession& ws, PublicFeed& feed, std::int64_t user_id) {
  co_await ws.accept();
  Watch watch{feed, feed.watch(user_id, [&ws] { ws.wake(); })};
  auto frame = feed.held(user_id);
  if (!frame) frame = co_await ws.run_blocking([&] { return feed.current(user_id); });
  Json previous;
  while (ws.is_open()) {
    if (frame && frame->marker != previous) {
      if (!co_await ws.send_shared(std::shared_ptr<const std::string>(frame, &frame->text))) co_return;
      previous = frame->marker;
    }
    // Messages from an overlay mean nothing; they cost one look at memory.
    if (co_await ws.wait(kPublicWait) == web::WaitResult::closed) co_return;
    frame = feed.held(user_id);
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

std::optional<std::string> gift_settings_version(const ServiceCore& core, const Json& user_row) {
  for (SnapshotExtension* extension : core.seams.snapshot_extensions())
    if (auto version = extension->gift_settings_version(user_row)) return version;
  return std::nullopt;
}

Json user_snapshot(const ServiceCore& core, std::int64_t user_id, bool is_public) {
  auto [user, events] = core.database.unit([&](db::Connection& c) {
    auto row = c.query_one("SELECT * FROM users WHERE id = ?", {user_id});
    if (!row) throw Refusal(404);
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
  if (auto version = core.seams.catalog().version()) s["gallery_revision"] = std::move(*version);
  if (!is_public) {
    s["email"] = user["email"];
    s["overlay_key"] = user["overlay_key"];
    s["rules"] = parse_json(user["rules"].get<std::string>()).value_or(Json::object());
    if (auto version = gift_settings_version(core, user)) s["gift_settings_version"] = std::move(*version);
  }
  for (SnapshotExtension* extension : core.seams.snapshot_extensions()) extension->extend(s, user, is_public);
  return s;
}

void register_live_routes(web::App& app, const ServiceCore& core, const Accounts& accounts,
                          const localization::Localization& l10n,
                          const std::filesystem::path& resource_root, PublicFeed& feed) {
  const auto session = web::RouteOptions::guarded(accounts.session_guard());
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
    if (!overlay_key_form(key) || !find_overlay_owner(core, key)) throw Refusal(404);
    return l10n.page(page);
  });

  app.get("/api/public/{overlay_key}", [&core](web::Request& request) {
    auto owner = find_overlay_owner(core, request.param("overlay_key"));
    if (!owner) throw Refusal(404);
    auto response = web::Response::json(user_snapshot(core, *owner, true));
    response.set_header("Cache-Control", "no-store");
    return response;
  });

  app.websocket("/api/live", [&core, &accounts](web::WsSession& ws) -> web::asio::awaitable<void> {
    std::optional<std::int64_t> user_id = co_await ws.run_blocking([&]() -> std::optional<std::int64_t> {
      try {
        protect_origin(ws.request());
        return accounts.require_user(ws.request())["id"].get<std::int64_t>();
      } catch (const Refusal&) {
        return std::nullopt;
      }
    });
    if (!user_id) {
      co_await ws.reject(4401);
      co_return;
    }
    co_await stream_private(ws, core, accounts, *user_id);
  });

  app.websocket("/api/live/{overlay_key}",
                [&core, &feed](web::WsSession& ws) -> web::asio::awaitable<void> {
                  auto owner = co_await ws.run_blocking(
                      [&] { return find_overlay_owner(core, ws.request().param("overlay_key")); });
                  if (!owner) {
                    co_await ws.reject(4404);
                    co_return;
                  }
                  co_await stream_public(ws, feed, *owner);
                });
}

}  // namespace fragtide::service
