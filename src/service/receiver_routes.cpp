/*
 * Serves the signed-in creator's connection status and live profile, and the requests that change
 * them. Both changes validate first, write under core.lock in one unit of work, then release the
 * lock, notify the receivers and the change feed, and answer with a new connection snapshot. A
 * raised generation makes ReceiverControl::apply_received() turn away events received under the
 * earlier selection.
 */
#include "service/receiver_routes.hpp"

#include <string>

#include "common/text.hpp"
#include "receivers/tiktok_direct.hpp"
#include "service/form_limits.hpp"
#include "service/receiver_status.hpp"

namespace fragtide::service {
namespace {

std::int64_t user_id_of(const web::Request& request) {
  return request.state["user"]["id"].get<std::int64_t>();
}

// Connect (enable) or disconnect: the creator becomes the selection's owner, with the generation
// raised, unless another creator is receiving.
Json connect(ReceiverControl& control, const ServiceCore& core, std::int64_t user_id, bool enable) {
  // Only connecting needs a usable profile; disconnecting works without a TikTok id.
  if (enable) {
    const Json profile = control.live_profile(user_id);
    if (profile["provider"] == "tiktoklive" && profile["unique_id"] == "")
      throw Refusal(400, "TikTokユーザーIDを入力してください", FieldKey{"unique_id"});
  }
  {
    // apply_received() holds the same lock while it processes a batch, so the selection cannot
    // change in the middle of one.
    std::lock_guard lock(core.lock);
    core.database.unit([&](db::Connection& c) {
      auto row = c.query_one("SELECT user_id, enabled FROM receiver_settings WHERE id = 1");
      // With creator 3 enabled, creator 5 gets the 409 even for a disconnect; once 3 is disabled,
      // 5 may take over the single row.
      if (row && (*row)["user_id"] != user_id && (*row)["enabled"] != 0)
        throw Refusal(409, std::string(kOtherProfileReceiving));
      // The first insert starts at generation 1; afterwards the stored value counts up, say from 4
      // to 5, even when owner and enabled stay the same.
      c.exec("INSERT INTO receiver_settings (id, user_id, enabled, generation) VALUES (1, ?, ?, 1) "
             "ON CONFLICT (id) DO UPDATE SET user_id = excluded.user_id, "
             "enabled = excluded.enabled, generation = receiver_settings.generation + 1",
             {user_id, enable ? 1 : 0});
    });
  }
  control.notify_receivers();
  core.changes.notify(user_id);
  return control.connection_snapshot(user_id);
}

Json save_live_profile(ReceiverControl& control, const ServiceCore& core, std::int64_t user_id,
                       const std::string& provider, const std::string& unique_id) {
  if (!limits::one_of(limits::kProviders, provider)) throw Refusal(400, "接続方式が無効です", FieldKey{"provider"});
  std::string id;
  try {
    // A blank id is stored as empty, even for direct reception; connect() is where it is refused.
    if (!text::trim(unique_id).empty()) id = receivers::normalize_unique_id(unique_id);
  } catch (const receivers::InvalidUniqueId&) {
    throw Refusal(400, "TikTokユーザーIDは@以降の英数字・ピリオド・アンダースコアで入力してください",
                  FieldKey{"unique_id"});
  }
  {
    std::lock_guard lock(core.lock);
    core.database.unit([&](db::Connection& c) {
      // Read before the upsert overwrites it. The comparison below uses the normalised id, so
      // another spelling of the stored id disconnects nobody. For a creator who does not own the
      // selection, the UPDATE matches no row.
      const Json before = live_profile_on(c, user_id);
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
  control.notify_receivers();
  core.changes.notify(user_id);
  return control.connection_snapshot(user_id);
}

}  // namespace

const web::Schema& live_profile_body_schema() {
  static const web::Schema schema{
      web::text_field("provider").require(),
      web::text_field("unique_id").max_len(limits::kUniqueIdInputMax).otherwise("")};
  return schema;
}

void register_receiver_routes(web::App& app, ReceiverControl& control, const ServiceCore& core,
                              const Accounts& accounts) {
  const auto session = web::RouteOptions::guarded(accounts.session_guard());
  app.get("/api/connection", [&control](web::Request& r) {
    return web::Response::json(control.connection_snapshot(user_id_of(r)));
  }, session);
  app.post("/api/connection/{operation}", [&control, &core](web::Request& r) {
    protect_origin(r);
    const std::string& operation = r.param("operation");
    // The path parameter takes other words too; without this test they would all count as a
    // disconnect.
    if (operation != "connect" && operation != "disconnect") throw Refusal(404);
    return web::Response::json(connect(control, core, user_id_of(r), operation == "connect"));
  }, session);
  app.get("/api/live-config", [&control](web::Request& r) {
    return web::Response::json(control.live_profile(user_id_of(r)));
  }, session);
  // A copy, so the session guard stays and the body schema applies to this route alone. The schema
  // requires provider and defaults unique_id to empty, which is why the handler reads both without
  // checking for them.
  web::RouteOptions profile = session;
  profile.body = live_profile_body_schema();
  app.post("/api/live-config", [&control, &core](web::Request& r) {
    protect_origin(r);
    return web::Response::json(save_live_profile(control, core, user_id_of(r),
                                                 r.json["provider"].get<std::string>(),
                                                 r.json["unique_id"].get<std::string>()));
  }, profile);
}

}  // namespace fragtide::service
