#include "service/receiver_control.hpp"

#include <chrono>
#include <future>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "service/events.hpp"
#include "service/form_limits.hpp"

namespace fragtide::service {
namespace {

using namespace std::chrono_literals;

std::int64_t user_id_of(const web::Request& request) {
  return request.state["user"]["id"].get<std::int64_t>();
}

// Stops one receiver on a thread of its own and waits; a failure is logged, never thrown, so
// that the other receiver is still stopped.
template <class Receiver>
void stop_receiver(Receiver& receiver, std::string_view name) {
  auto done = std::async(std::launch::async, [&receiver] { receiver.stop(); });
  try {
    done.get();
  } catch (...) {
    log::error("receiver_control", std::string(name) + " did not stop: " + log::current_exception_type());
  }
}

}  // namespace

const web::Schema& live_profile_body_schema() {
  static const web::Schema schema{
      web::text_field("provider").require(),
      web::text_field("unique_id").max_len(limits::kUniqueIdInputMax).otherwise("")};
  return schema;
}

ReceiverControl::ReceiverControl(const ServiceCore& core, receivers::TikFinityOptions tikfinity,
                                 receivers::DirectOptions direct)
    : core_(core) {
  tikfinity_ = std::make_unique<receivers::TikFinityReceiver>(
      [this] { return tikfinity_selection(); },
      [this](const receivers::Selection& s, const std::string& kind, const Json& payload) {
        return apply_received(s, kind, payload, "tikfinity");
      },
      std::move(tikfinity));
  direct_ = std::make_unique<receivers::TikTokDirectReceiver>(
      [this] { return direct_selection(); },
      [this](const receivers::Selection& s, const std::string& kind, const Json& payload) {
        return apply_received(s, kind, payload, "tiktoklive");
      },
      std::move(direct));
}

ReceiverControl::~ReceiverControl() { stop(); }

Json ReceiverControl::read_profile(db::Connection& c, std::int64_t user_id) const {
  auto row = c.query_one("SELECT provider, unique_id FROM live_profiles WHERE user_id = ?", {user_id});
  if (!row) return Json{{"provider", "tikfinity"}, {"unique_id", ""}};
  return *row;
}

std::optional<receivers::Selection> ReceiverControl::receiver_selection() const {
  auto row = core_.database.unit(1.0, [](db::Connection& c) {
    return c.query_one("SELECT user_id, enabled, generation FROM receiver_settings WHERE id = 1");
  });
  if (!row) return std::nullopt;
  return receivers::Selection{(*row)["user_id"].get<std::int64_t>(),
                              (*row)["enabled"].get<std::int64_t>() != 0,
                              (*row)["generation"].get<std::int64_t>(), ""};
}

Json ReceiverControl::live_profile(std::int64_t user_id) const {
  return core_.database.unit(1.0, [&](db::Connection& c) { return read_profile(c, user_id); });
}

std::optional<std::pair<receivers::Selection, Json>> ReceiverControl::owner_selection() const {
  // Both reads in one unit: the receivers ask for every frame they take in.
  return core_.database.unit(1.0, [&](db::Connection& c) -> std::optional<std::pair<receivers::Selection, Json>> {
    auto row = c.query_one("SELECT user_id, enabled, generation FROM receiver_settings WHERE id = 1");
    if (!row) return std::nullopt;
    receivers::Selection selection{(*row)["user_id"].get<std::int64_t>(),
                                   (*row)["enabled"].get<std::int64_t>() != 0,
                                   (*row)["generation"].get<std::int64_t>(), ""};
    return std::pair{selection, read_profile(c, selection.owner)};
  });
}

std::optional<receivers::Selection> ReceiverControl::tikfinity_selection() const {
  auto current = owner_selection();
  if (!current || current->second["provider"] != "tikfinity") return std::nullopt;
  return current->first;
}

std::optional<receivers::Selection> ReceiverControl::direct_selection() const {
  auto current = owner_selection();
  if (!current) return std::nullopt;
  const Json& profile = current->second;
  if (profile["provider"] != "tiktoklive" || profile["unique_id"] == "") return std::nullopt;
  current->first.unique_id = profile["unique_id"].get<std::string>();
  return current->first;
}

void ReceiverControl::notify_receivers() {
  tikfinity_->changed();
  direct_->changed();
}

Json ReceiverControl::apply_received(const receivers::Selection& selection,
                                     const std::string& kind, const Json& payload,
                                     const std::string& provider) {
  const bool direct = provider == "tiktoklive";
  auto stopping = [&] { return direct ? direct_->stopping() : tikfinity_->stopping(); };
  for (int attempt = 1;; ++attempt) {
    // Never wait forever for LOCK: a receiver that is stopping gives up at the next try.
    std::unique_lock lock(core_.lock, std::defer_lock);
    while (!lock.try_lock_for(100ms))
      if (stopping()) return not_applied("stopping");
    try {
      // Compared under LOCK against the stored selection: an event received before a connect,
      // disconnect, profile change or reset carries the old generation and is never counted.
      auto current = owner_selection();
      if (stopping() || !current || current->first.owner != selection.owner ||
          current->first.enabled != selection.enabled ||
          current->first.generation != selection.generation ||
          current->second["provider"] != provider)
        return not_applied("selection changed");
      if (!selection.enabled) return not_applied("disabled");
      return process_event(core_, selection.owner, kind, payload, true, provider);
    } catch (const db::ConstraintError&) {
      throw;
    } catch (const db::Error&) {
      // A busy or locked store: release LOCK and try again; the third failure goes to the
      // receiver, which counts the event as rejected.
      if (attempt >= 3) throw;
    }
  }
}

Json ReceiverControl::connection_snapshot(std::int64_t user_id) const {
  const auto selection = receiver_selection();
  const Json profile = live_profile(user_id);
  const bool direct = profile["provider"] == "tiktoklive";
  Json status = direct ? direct_->snapshot() : tikfinity_->snapshot();
  const bool owner = selection && selection->owner == user_id;
  status["provider"] = profile["provider"];
  status["unique_id"] = profile["unique_id"];
  status["source_label"] = direct ? "TikTok LIVE（直接接続）" : "TikFinity";
  status["owner"] = owner;
  status["enabled"] = selection && selection->enabled;
  if (!owner) status["last_event"] = nullptr;
  if (selection && selection->enabled && !owner) {
    status["state"] = "disconnected";
    status["label"] = "未接続";
    status["last_error"] = kOtherProfileReceiving;
  } else if (!selection || !selection->enabled) {
    status["state"] = "disconnected";
    status["label"] = "未接続";
    status["retry_in"] = 0;
    status["last_error"] = "";
    status["live_state"] = "unknown";
    status["live_label"] = "配信状態未確認";
  }
  return status;
}

Json ReceiverControl::connect(std::int64_t user_id, bool enable) {
  if (enable) {
    const Json profile = live_profile(user_id);
    if (profile["provider"] == "tiktoklive" && profile["unique_id"] == "")
      throw Refusal(400, "TikTokユーザーIDを入力してください", FieldKey{"unique_id"});
  }
  {
    std::lock_guard lock(core_.lock);
    core_.database.unit([&](db::Connection& c) {
      auto row = c.query_one("SELECT user_id, enabled FROM receiver_settings WHERE id = 1");
      if (row && (*row)["user_id"] != user_id && (*row)["enabled"] != 0)
        throw Refusal(409, std::string(kOtherProfileReceiving));
      c.exec("INSERT INTO receiver_settings (id, user_id, enabled, generation) VALUES (1, ?, ?, 1) "
             "ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, "
             "enabled = excluded.enabled, generation = receiver_settings.generation + 1",
             {user_id, enable ? 1 : 0});
    });
  }
  notify_receivers();
  core_.changes.notify(user_id);
  return connection_snapshot(user_id);
}

Json ReceiverControl::save_live_profile(std::int64_t user_id, const std::string& provider,
                                        const std::string& unique_id) {
  if (!limits::one_of(limits::kProviders, provider)) throw Refusal(400, "接続方式が無効です", FieldKey{"provider"});
  std::string id;
  try {
    if (!text::trim(unique_id).empty()) id = receivers::normalize_unique_id(unique_id);
  } catch (const receivers::InvalidUniqueId&) {
    throw Refusal(400, "TikTokユーザーIDは@以降の英数字・ピリオド・アンダースコアで入力してください",
                  FieldKey{"unique_id"});
  }
  {
    std::lock_guard lock(core_.lock);
    core_.database.unit([&](db::Connection& c) {
      const Json before = read_profile(c, user_id);
      c.exec("INSERT INTO live_profiles (user_id, provider, unique_id) VALUES (?, ?, ?) "
             "ON CONFLICT (user_id) DO UPDATE SET provider = excluded.provider, "
             "unique_id = excluded.unique_id",
             {user_id, provider, id});
      // A changed profile leaves its owner disconnected until they connect again.
      if (before["provider"] != provider || before["unique_id"] != id)
        c.exec("UPDATE receiver_settings SET enabled = 0, generation = generation + 1 "
               "WHERE user_id = ?",
               {user_id});
    });
  }
  notify_receivers();
  core_.changes.notify(user_id);
  return connection_snapshot(user_id);
}

void ReceiverControl::start() {
  tikfinity_->start();
  direct_->start();
}

void ReceiverControl::stop() {
  stop_receiver(*direct_, "direct receiver");
  stop_receiver(*tikfinity_, "TikFinity receiver");
}

void ReceiverControl::register_routes(web::App& app, const Accounts& accounts) {
  web::RouteOptions session;
  session.guard = accounts.session_guard();
  app.get("/api/connection", [this](web::Request& r) {
    return web::Response::json(connection_snapshot(user_id_of(r)));
  }, session);
  app.post("/api/connection/{operation}", [this](web::Request& r) {
    protect_origin(r);
    const std::string& operation = r.param("operation");
    if (operation != "connect" && operation != "disconnect") throw Refusal(404);
    return web::Response::json(connect(user_id_of(r), operation == "connect"));
  }, session);
  app.get("/api/live-config", [this](web::Request& r) {
    return web::Response::json(live_profile(user_id_of(r)));
  }, session);
  web::RouteOptions profile = session;
  profile.body = live_profile_body_schema();
  app.post("/api/live-config", [this](web::Request& r) {
    protect_origin(r);
    return web::Response::json(save_live_profile(user_id_of(r), r.json["provider"].get<std::string>(),
                                                 r.json["unique_id"].get<std::string>()));
  }, profile);
}

}  // namespace fragtide::service
