/*
 * Registers the JSON routes for the demo records and the logs. Reads copy rows out of the store.
 * Writes declare a body schema, add the checks a schema does not cover, then change the row and
 * add its audit row inside one store.db call. Handlers take the acting person from the session
 * that the guard left in the request state, so a route that records an actor needs a guard. They
 * hold the store by reference, which must therefore outlive the app.
 */
#include "mirvo_admin/records.hpp"

#include <optional>
#include <regex>

#include "common/json.hpp"
#include "common/text.hpp"
#include "mirvo_admin/config.hpp"
#include "mirvo_admin/server.hpp"

namespace fragtide::mirvo_admin {
namespace {

constexpr const char* kNoUser = "デモユーザーが見つかりません";
constexpr const char* kBadGift = "ギフトIDまたは効果が無効です";
constexpr const char* kBadRecord = "識別子または状態が無効です";
constexpr const char* kBadUrl = "配布URLはHTTPSで指定してください";
constexpr std::size_t kQueryLimit = 100;

// regex_match tests the whole text, so "notice-1" passes while an empty id, one with a slash or
// one of 41 characters fails. The pattern is compiled once, on first use.
bool record_id(const std::string& id) {
  static const std::regex form("[A-Za-z0-9_-]{1,40}");
  return std::regex_match(id, form);
}

// Takes the Json value itself, so that a status which is not a string compares unequal instead of
// throwing.
bool known_status(const Json& status) { return status == "draft" || status == "published"; }

// validate_record: the path identifier and the status of a notice or an update.
void validate_record(const std::string& id, const Json& status) {
  if (!record_id(id) || !known_status(status)) throw Refusal(400, kBadRecord);
}

// Works only behind a guard: the gate stores the session row under kSessionState before the
// handler runs.
std::string who(const web::Request& request) { return actor(request.state[std::string(kSessionState)]); }

// Keys in extra are added to the common answer and would replace a common key of the same name.
// With {"delivered_to_apps": false} the answer holds ok, data_mode and delivered_to_apps.
web::Response saved(Json extra = Json::object()) {
  Json body{{"ok", true}, {"data_mode", "demo"}};
  for (auto& [key, value] : extra.items()) body[key] = value;
  return web::Response::json(body);
}

// Starts from an explicit array so that an empty table answers [] and not null.
Json list(const Store& store, const char* table) {
  Json out = Json::array();
  for (auto& row : store.rows(table)) out.push_back(std::move(row));
  return out;
}

// Scans all users and returns a copy, which the caller may change without touching the store.
std::optional<Json> find_user(const Store& store, std::int64_t id) {
  for (auto& row : store.rows("demo_users")) {
    if (row["id"] == id) return row;
  }
  return std::nullopt;
}

}  // namespace

void register_records_routes(web::App& app, const Store& store, const web::Guard& read, const web::Guard& write) {
  const web::RouteOptions reading{.guard = read};

  app.get("/api/admin/overview", [&store](web::Request&) {
    // One pass over the users yields all four figures. An active user with connected 1 and 3
    // sessions plus a suspended one with 0 and 1 give registered 2, active 1, connected 1 and
    // sessions 4.
    std::int64_t registered = 0, active = 0, connected = 0, sessions = 0;
    for (const auto& row : store.rows("demo_users")) {
      ++registered;
      active += row["status"] == "active" ? 1 : 0;
      connected += row["connected"].get<std::int64_t>();
      sessions += row["sessions"].get<std::int64_t>();
    }
    return web::Response::json(Json{{"data_mode", "demo"}, {"registered", registered}, {"active", active},
                                    {"connected", connected}, {"sessions", sessions},
                                    {"shared_backend_connected", false}, {"live_telemetry_connected", false}});
  }, reading);

  app.get("/api/admin/users", [&store](web::Request& r) {
    // The text is cut after casefolding, because folding can lengthen it and the limit is meant
    // for what is actually searched. A missing or blank q becomes the empty string, which is found
    // in every haystack, so all users are listed.
    const std::string query = text::cut(text::casefold(text::trim(r.query("q").value_or(""))), kQueryLimit);
    Json users = Json::array();
    for (const auto& row : store.rows("demo_users")) {
      // Name and email are joined by a space, so one query can match either of them or run across
      // the end of the name into the email.
      const std::string haystack = text::casefold(row["name"].get<std::string>() + " " + row["email"].get<std::string>());
      if (haystack.find(query) == std::string::npos) continue;
      // Only these five fields are listed; the route for a single user returns the whole row.
      users.push_back(Json{{"id", row["id"]}, {"name", row["name"]}, {"email", row["email"]},
                           {"status", row["status"]}, {"connected", row["connected"] == 1}});
    }
    return web::Response::json(users);
  }, reading);

  app.get("/api/admin/users/{uid:int}", [&store](web::Request& r) {
    const std::int64_t uid = r.param_int("uid");
    auto user = find_user(store, uid);
    if (!user) throw Refusal(404, kNoUser);
    (*user)["rules"] = parse_json_or_throw((*user)["rules"].get<std::string>());
    // Viewing one user's details is itself recorded. This comes after the lookup and the parsing
    // of the stored rules text, so an unknown id ends in 404 without a user.view entry.
    store.log(who(r), "user.view", std::to_string(uid));
    return web::Response::json(*user);
  }, reading);

  app.post("/api/admin/users/{uid:int}/suspension", [&store](web::Request& r) {
    const std::int64_t uid = r.param_int("uid");
    const bool suspend = r.json["suspended"].get<bool>();
    // The count of changed rows tells whether the user exists. For an unknown id the callback
    // returns before the audit call, and the 404 is thrown once the transaction is over.
    // Suspending also sets connected to 0; restoring changes the status only, so the user stays
    // disconnected.
    const bool found = store.db([&](db::Connection& c) {
      const auto changed = suspend
          ? c.exec("UPDATE demo_users SET status = 'suspended', connected = 0 WHERE id = ?", {uid})
          : c.exec("UPDATE demo_users SET status = 'active' WHERE id = ?", {uid});
      if (changed == 0) return false;
      Store::audit(c, who(r), suspend ? "demo.user.suspend" : "demo.user.restore", std::to_string(uid),
                   r.json["reason"].get<std::string>());
      return true;
    });
    if (!found) throw Refusal(404, kNoUser);
    return saved({{"real_users_affected", false}});
  }, {.body = web::Schema{web::bool_field("suspended").require(), web::text_field("reason").require().length(1, 300)},
      .guard = write});

  app.get("/api/admin/gifts", [&store](web::Request&) { return web::Response::json(list(store, "demo_gifts")); }, reading);
  // The path id is the key: the first PUT creates the gift and a later one replaces every other
  // column. It does not merge, so a body without gift_id stores "" and one without enabled stores
  // true, even if the row held other values.
  app.put("/api/admin/gifts/{gid}", [&store](web::Request& r) {
    const std::string id = r.param("gid");
    const Json& b = r.json;
    // The schema only requires that action is present; the closed set of four values is enforced
    // here, before anything is written.
    static const std::regex actions("kills_plus|kills_minus|target_plus|target_minus");
    if (!record_id(id) || !std::regex_match(b["action"].get<std::string>(), actions)) {
      throw Refusal(400, kBadGift);
    }
    store.db([&](db::Connection& c) {
      c.exec("INSERT INTO demo_gifts (id, name, gift_id, action, amount, enabled) VALUES (?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET name = excluded.name, gift_id = excluded.gift_id, "
             "action = excluded.action, amount = excluded.amount, enabled = excluded.enabled",
             {id, b["name"].get<std::string>(), b["gift_id"].get<std::string>(), b["action"].get<std::string>(),
              b["amount"].get<std::int64_t>(), b["enabled"].get<bool>()});
      Store::audit(c, who(r), "demo.gift.save", id);
    });
    return saved();
  }, {.body = web::Schema{web::text_field("name").require().length(1, 80),
                          web::text_field("gift_id").otherwise("").max_len(32),
                          web::text_field("action").require(),
                          web::int_field("amount").require().range(1, 1000),
                          web::bool_field("enabled").otherwise(true)},
      .guard = write});

  app.get("/api/admin/notices", [&store](web::Request&) { return web::Response::json(list(store, "demo_notices")); }, reading);
  // A body without status counts as "draft", so saving a published notice without repeating its
  // status withdraws it to draft. Publishing changes the stored row only, which delivered_to_apps
  // reports as false.
  app.put("/api/admin/notices/{nid}", [&store](web::Request& r) {
    const std::string id = r.param("nid");
    const Json& b = r.json;
    validate_record(id, b["status"]);
    const std::string status = b["status"].get<std::string>();
    store.db([&](db::Connection& c) {
      c.exec("INSERT INTO demo_notices (id, title, body, status, updated_at) VALUES (?, ?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET title = excluded.title, body = excluded.body, "
             "status = excluded.status, updated_at = excluded.updated_at",
             {id, b["title"].get<std::string>(), b["body"].get<std::string>(), status, timestamp()});
      Store::audit(c, who(r), "demo.notice.save", id, status);
    });
    return saved({{"delivered_to_apps", false}});
  }, {.body = web::Schema{web::text_field("title").require().length(1, 100),
                          web::text_field("body").require().length(1, 5000),
                          web::text_field("status").otherwise("draft")},
      .guard = write});

  app.get("/api/admin/updates", [&store](web::Request&) { return web::Response::json(list(store, "demo_updates")); }, reading);
  // Checks run in the order version, then id and status, then address, and the first failure
  // decides the answer; nothing is stored until all have passed. As with notices, an omitted
  // status means draft.
  app.put("/api/admin/updates/{vid}", [&store](web::Request& r) {
    const std::string id = r.param("vid");
    const Json& b = r.json;
    // Three numbers of one to four digits and an optional suffix: "1.20.3" and "1.20.3-beta.1"
    // match, "1.2" and "12345.0.0" do not.
    static const std::regex version(R"(\d{1,4}\.\d{1,4}\.\d{1,4}(?:-[A-Za-z0-9.-]{1,24})?)");
    if (!std::regex_match(b["version"].get<std::string>(), version)) throw ValidationError("version");
    validate_record(id, b["status"]);
    const std::string url = b["url"].get<std::string>();
    // An empty address is allowed and means that the update has none. Any other must be https with
    // a host and without a user name or password in it.
    if (!url.empty()) {
      const auto parts = parse_url(url);
      if (!parts || parts->scheme != "https" || parts->host.empty() || parts->has_userinfo) {
        throw Refusal(400, kBadUrl);
      }
    }
    const std::string status = b["status"].get<std::string>();
    store.db([&](db::Connection& c) {
      c.exec("INSERT INTO demo_updates (id, version, notes, url, status, updated_at) VALUES (?, ?, ?, ?, ?, ?) "
             "ON CONFLICT(id) DO UPDATE SET version = excluded.version, notes = excluded.notes, "
             "url = excluded.url, status = excluded.status, updated_at = excluded.updated_at",
             {id, b["version"].get<std::string>(), b["notes"].get<std::string>(), url, status, timestamp()});
      Store::audit(c, who(r), "demo.update.save", id, status);
    });
    return saved({{"delivered_to_apps", false}});
  }, {.body = web::Schema{web::text_field("version").require(),
                          web::text_field("notes").require().length(1, 5000),
                          web::text_field("url").otherwise("").max_len(600),
                          web::text_field("status").otherwise("draft")},
      .guard = write});

  app.get("/api/admin/errors", [&store](web::Request&) { return web::Response::json(list(store, "errors")); }, reading);
  app.get("/api/admin/audit", [&store](web::Request&) { return web::Response::json(list(store, "audit")); }, reading);
}

}  // namespace fragtide::mirvo_admin
