/*
 * Serves the POST routes that change a creator's rules, configuration, HUD theme, match results
 * and stream. Each handler checks the origin first and takes the creator from the request state,
 * behind the session guard. The three settings saves hand their UPDATE to save_settings as a
 * callback; match entry and stream reset open their own unit of work under core.lock. Those two
 * notify listeners and build the answer only after the unit has ended and the lock is released.
 * Each of the UPDATEs on users also raises revision.
 */
#include "service/settings_routes.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "service/events.hpp"
#include "service/form_limits.hpp"
#include "service/live_state.hpp"
#include "service/rules.hpp"
#include "service/settings_save.hpp"

namespace fragtide::service {
namespace {

std::int64_t user_id_of(const web::Request& request) {
  return request.state["user"]["id"].get<std::int64_t>();
}

web::Response save_rules(const ServiceCore& core, web::Request& request) {
  protect_origin(request);
  // Validation runs before save_settings, so a refused document never reaches the database.
  const Json rules = validate_rules(request.json);
  const Json& expected = request.json["expected_version"];
  const std::int64_t user_id = user_id_of(request);
  const std::string session = session_key(request);
  return web::Response::json(save_settings(core, user_id, session, [&](db::Connection& c) {
    // The version is compared in the same callback as the UPDATE, so no other save under the lock
    // can slip in between. A null or empty expected_version skips the comparison and the save
    // replaces whatever rules are stored.
    if (expected.is_string() && !expected.get_ref<const std::string&>().empty()) {
      // The whole row is read because the version is computed from the row itself.
      auto row = c.query_one("SELECT * FROM users WHERE id = ?", {user_id});
      // Without a gift settings version (no gallery installed) there is nothing to compare.
      const auto version = row ? gift_settings_version(core, *row) : std::nullopt;
      if (!row || (version && *version != expected.get<std::string>()))
        throw Refusal(409,
                      "別の画面でギフト設定が更新されました。未保存内容を確認し、"
                      "再読み込みしてから保存してください。");
    }
    c.exec("UPDATE users SET rules = ?, revision = revision + 1 WHERE id = ?",
           {dump(rules), user_id});
  }));
}

web::Response save_config(const ServiceCore& core, web::Request& request) {
  protect_origin(request);
  const Json& body = request.json;
  const std::string game = body["game"].get<std::string>();
  const std::string theme = body["theme"].get<std::string>();
  // Trimmed before it is measured, so surrounding spaces neither help a short name pass nor get
  // stored.
  const std::string name = text::trim(body["name"].get<std::string>());
  if (!limits::one_of(limits::kGames, game)) throw Refusal(400, "未対応のゲームです", FieldKey{"game"});
  if (!limits::one_of(limits::kThemes, theme)) throw Refusal(400, "無効なテーマです", FieldKey{"theme"});
  const auto name_length = text::length(name);
  if (name_length < limits::kDisplayName.min || name_length > limits::kDisplayName.max)
    throw Refusal(400, "表示名は2〜45文字で指定してください", FieldKey{"name"});
  const std::int64_t user_id = user_id_of(request);
  const std::string session = session_key(request);
  return web::Response::json(save_settings(core, user_id, session, [&](db::Connection& c) {
    // target is left out on purpose of the counters in play: with target at 42, changing
    // base_target from 30 to 40 leaves 42 standing until reset_stream copies 40 into it.
    c.exec("UPDATE users SET game = ?, base_target = ?, theme = ?, name = ?, "
           "revision = revision + 1 WHERE id = ?",
           {game, body["base_target"].get<std::int64_t>(), theme, name, user_id});
  }));
}

web::Response save_hud_theme(const ServiceCore& core, web::Request& request) {
  protect_origin(request);
  const std::string theme = request.json["theme"].get<std::string>();
  // Writes the same theme column as save_config but checks it against a different list, so a theme
  // meant for both routes must be in both lists.
  if (!limits::one_of(limits::kHudThemes, theme)) throw Refusal(400, "無効なHUDテーマです", FieldKey{"theme"});
  const std::int64_t user_id = user_id_of(request);
  const std::string session = session_key(request);
  return web::Response::json(save_settings(core, user_id, session, [&](db::Connection& c) {
    c.exec("UPDATE users SET theme = ?, revision = revision + 1 WHERE id = ?", {theme, user_id});
  }));
}

web::Response enter_match(const ServiceCore& core, web::Request& request) {
  protect_origin(request);
  const std::int64_t kills = request.json["kills"].get<std::int64_t>();
  const std::int64_t user_id = user_id_of(request);
  {
    // The limit check and the increment share one lock and one unit, so two simultaneous entries
    // cannot both take the last free match.
    std::lock_guard lock(core.lock);
    core.database.unit([&](db::Connection& c) {
      auto row = c.query_one("SELECT matches, stream_no FROM users WHERE id = ?", {user_id});
      if (!row) throw Refusal(404);
      // Tested before the increment, so the last accepted match brings matches exactly to the
      // limit.
      if ((*row)["matches"].get<std::int64_t>() >= limits::kMatchesPerStream)
        throw Refusal(409, "配信の試合数が上限に達しました");
      // Adds to both kill counters: entering 5 with kills at 12 and game_kills at 10 gives 17 and
      // 15. target does not change.
      c.exec("UPDATE users SET kills = kills + ?, game_kills = game_kills + ?, "
             "matches = matches + 1, revision = revision + 1, last_event = ? WHERE id = ?",
             {kills, kills, "試合終了：+" + std::to_string(kills) + " KILLS", user_id});
      log_event(c, user_id, (*row)["stream_no"].get<std::int64_t>(), "match",
                "試合終了｜" + std::to_string(kills) + "キル追加", "kills", kills, std::nullopt);
    });
  }
  // Outside the block, so listeners woken here read committed values, and the snapshot is built
  // without the lock, as its extensions expect.
  core.changes.notify(user_id);
  return web::Response::json(user_snapshot(core, user_id, false));
}

web::Response reset_stream(const ServiceCore& core, web::Request& request) {
  protect_origin(request);
  const std::int64_t user_id = user_id_of(request);
  {
    std::lock_guard lock(core.lock);
    core.database.unit([&](db::Connection& c) {
      auto row = c.query_one("SELECT stream_no FROM users WHERE id = ?", {user_id});
      if (!row) throw Refusal(404);
      const std::int64_t next_stream = (*row)["stream_no"].get<std::int64_t>() + 1;
      // base_target itself survives the reset and supplies the new target. The new stream number
      // is computed once, because the log entry below must carry it too.
      c.exec("UPDATE users SET kills = 0, target = base_target, game_kills = 0, matches = 0, "
             "likes = 0, stream_no = ?, revision = revision + 1, last_event = ? WHERE id = ?",
             {next_stream, "新しい配信を開始", user_id});
      // Follows and combos go for all of the creator's streams. event_receipts is not cleared
      // here: its key includes stream_no, so receipts of stream 4 do not match events of stream 5.
      c.exec("DELETE FROM follows WHERE user_id = ?", {user_id});
      c.exec("DELETE FROM gift_combos WHERE user_id = ?", {user_id});
      // The raised generation fences events received under the old stream.
      c.exec("UPDATE receiver_settings SET generation = generation + 1 WHERE user_id = ?",
             {user_id});
      // Trimming comes before logging, so the reset's own entry is written after the trim and
      // cannot be removed by it.
      trim_event_log(c, user_id);
      log_event(c, user_id, next_stream, "system", "配信をリセット", std::nullopt, 0, std::nullopt);
    });
  }
  core.changes.notify(user_id);
  // Must follow the commit: receivers re-read their settings when woken, and an earlier nudge
  // could let them read the old generation.
  core.seams.receivers().notify_receivers();
  return web::Response::json(user_snapshot(core, user_id, false));
}

}  // namespace

// Checks only the outer shape; validate_rules checks the contents. An omitted expected_version
// becomes null, which save_rules takes as no version check.
const web::Schema& rules_body_schema() {
  static const web::Schema schema{
      web::object_field("like").require(), web::object_field("follow").require(),
      web::array_field("gifts").require(),
      web::text_field("expected_version").max_len(64).allow_null().otherwise(nullptr)};
  return schema;
}

// Only base_target has to be sent. An omitted game reaches save_config as "APEX" and not as a wish
// to keep the current one, since that handler writes all four columns.
const web::Schema& config_body_schema() {
  static const web::Schema schema{
      web::text_field("game").otherwise("APEX"),
      web::int_field("base_target").range(limits::kBaseTarget.min, limits::kBaseTarget.max).require(),
      web::text_field("theme").otherwise("cyan"), web::text_field("name").otherwise("")};
  return schema;
}

const web::Schema& hud_theme_body_schema() {
  static const web::Schema schema{web::text_field("theme").require()};
  return schema;
}

// enter_match has no range check of its own and relies on these bounds.
const web::Schema& match_body_schema() {
  static const web::Schema schema{
      web::int_field("kills").range(limits::kMatchKills.min, limits::kMatchKills.max).require()};
  return schema;
}

// The handlers keep a reference to core, so it must outlive the app's serving. Reset reads no body
// and therefore gets the guard without a schema.
void register_settings_routes(web::App& app, const ServiceCore& core, const Accounts& accounts) {
  auto with_body = [&](const web::Schema& schema) {
    return web::RouteOptions::guarded(accounts.session_guard(), schema);
  };
  app.post("/api/rules", [&core](web::Request& r) { return save_rules(core, r); },
           with_body(rules_body_schema()));
  app.post("/api/config", [&core](web::Request& r) { return save_config(core, r); },
           with_body(config_body_schema()));
  app.post("/api/hud-theme", [&core](web::Request& r) { return save_hud_theme(core, r); },
           with_body(hud_theme_body_schema()));
  app.post("/api/match", [&core](web::Request& r) { return enter_match(core, r); },
           with_body(match_body_schema()));
  app.post("/api/reset", [&core](web::Request& r) { return reset_stream(core, r); },
           web::RouteOptions::guarded(accounts.session_guard()));
}

}  // namespace fragtide::service
