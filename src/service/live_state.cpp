#include "service/live_state.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "common/json.hpp"
#include "localization/localization.hpp"

namespace fragtide::service {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(250);
// A client message ends a stream's wait early, but starts a pass at most this often: a client
// that floods its stream with messages costs a few passes a second, not one per message.
constexpr auto kMessagePassGap = std::chrono::milliseconds(100);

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

// The latest public snapshot text of each creator, by change marker: when one change wakes many
// overlays of a creator, the first stream builds the snapshot and the others send the same text.
class PublicSnapshotCache {
 public:
  std::optional<std::string> find(std::int64_t user_id, const Json& marker) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(user_id);
    if (it == entries_.end() || it->second.first != marker) return std::nullopt;
    return it->second.second;
  }
  void store(std::int64_t user_id, Json marker, std::string text) {
    std::lock_guard lock(mutex_);
    entries_[user_id] = {std::move(marker), std::move(text)};
  }

 private:
  std::mutex mutex_;
  std::map<std::int64_t, std::pair<Json, std::string>> entries_;
};

// One pass of a stream: the session ended (private only), or the snapshot to send when the
// marker moved since the last one sent.
struct Pass {
  bool session_ended = false;
  std::optional<std::pair<Json, std::string>> update;
};

// What a public stream saw of the store at its last pass: while the store's data version and
// the catalog version stay the same, nothing a public snapshot shows can have changed.
struct StoreSeen {
  std::optional<std::int64_t> data_version;
  Json catalog_version;
  bool operator==(const StoreSeen&) const = default;
};

Pass stream_pass(const ServiceCore& core, const Accounts& accounts, const web::Request& upgrade,
                 std::int64_t user_id, bool is_public, const Json& previous,
                 PublicSnapshotCache& cache, StoreSeen& seen) {
  if (is_public) {
    StoreSeen now{core.database.data_version(), catalog_version(core)};
    if (now.data_version && now == seen && !previous.is_null()) return {};
    seen = std::move(now);
  }
  std::optional<Json> connection;
  if (!is_public) {
    try {
      accounts.require_user(upgrade);
    } catch (const Refusal&) {
      return Pass{true, std::nullopt};
    }
    connection = core.seams.receivers().connection_snapshot(user_id);
  }
  const Json marker = current_marker(core, user_id, connection ? &*connection : nullptr);
  if (marker == previous) return {};
  if (is_public) {
    if (auto text = cache.find(user_id, marker)) return Pass{false, std::pair{marker, std::move(*text)}};
  }
  Json snapshot = user_snapshot(core, user_id, is_public);
  if (connection) snapshot["connection"] = std::move(*connection);
  Json built = change_marker(snapshot);
  std::string text = dump(snapshot);
  if (is_public) cache.store(user_id, built, text);
  return Pass{false, std::pair{std::move(built), std::move(text)}};
}

web::asio::awaitable<void> stream_state(web::WsSession& ws, const ServiceCore& core,
                                        const Accounts& accounts, std::int64_t user_id,
                                        bool is_public, PublicSnapshotCache& cache) {
  co_await ws.accept();
  Subscription subscription{core.changes, core.changes.subscribe(user_id, [&ws] { ws.wake(); })};
  Json previous;
  StoreSeen seen;
  while (ws.is_open()) {
    const auto pass_began = std::chrono::steady_clock::now();
    Pass pass = co_await ws.run_blocking([&] {
      return stream_pass(core, accounts, ws.request(), user_id, is_public, previous, cache, seen);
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
    if (auto version = core.seams.snapshot().gift_settings_version(user))
      s["gift_settings_version"] = std::move(*version);
  }
  core.seams.snapshot().extend(s, user, is_public);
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

  auto cache = std::make_shared<PublicSnapshotCache>();
  app.websocket("/api/live", [&core, &accounts, cache](web::WsSession& ws) -> web::asio::awaitable<void> {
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
    co_await stream_state(ws, core, accounts, *user_id, false, *cache);
  });

  app.websocket("/api/live/{overlay_key}",
                [&core, &accounts, cache](web::WsSession& ws) -> web::asio::awaitable<void> {
                  auto owner = co_await ws.run_blocking(
                      [&] { return find_overlay_owner(core, ws.request().param("overlay_key")); });
                  if (!owner) {
                    co_await ws.reject(4404);
                    co_return;
                  }
                  co_await stream_state(ws, core, accounts, *owner, true, *cache);
                });
}

}  // namespace fragtide::service
