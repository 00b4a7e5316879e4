// Fuzz target for request bodies: the first byte picks one of the service's routes that declare a
// body, the rest is the body. It goes through the web layer's own reading (size limit, JSON parse
// with the nesting limit, the route's schema) and then through the pure checks the route's handler
// makes before it writes anything (rules, e-mail and name checks, the event decision, the TikTok
// user id). Beyond "no crash": nothing is answered 500, a body passed to a handler holds exactly
// the declared fields with their types and bounds (so the handler's reads cannot throw), only
// JSON within the nesting limit passes, validated rules read back from their stored text are the
// same rules, and event decisions hold the event properties (event_oracle.hpp).
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "event_oracle.hpp"
#include "fuzz_support.hpp"
#include "receivers/relay_event.hpp"
#include "receivers/tiktok_direct.hpp"
#include "service/accounts.hpp"
#include "service/events.hpp"
#include "service/form_limits.hpp"
#include "service/receiver_routes.hpp"
#include "service/settings_routes.hpp"
#include "web/app.hpp"

namespace {

using namespace fragtide;
using fuzz::require;

// The validated body holds every declared field, each of its type and within its bounds.
void check_conforms(const web::Schema& schema, const Json& body) {
  require(body.is_object() && body.size() == schema.fields().size(),
          "a validated body holds exactly the declared fields");
  for (const web::Field& f : schema.fields()) {
    const auto it = body.find(f.name);
    require(it != body.end(), "every declared field is present");
    const Json& v = *it;
    if (v.is_null()) {
      require(f.nullable || (!f.required && f.default_value.is_null()), "null only where allowed");
      continue;
    }
    const auto within = [&](auto n, const auto& lo, const auto& hi) {
      return (!lo || n >= *lo) && (!hi || n <= *hi);
    };
    switch (f.type) {
      case web::FieldType::Text:
        require(v.is_string() && within(text::length(v.get<std::string>()), f.min_length, f.max_length),
                "a text field is a text of allowed length");
        break;
      case web::FieldType::Integer:
        require(v.is_number_integer(), "an integer field is an integer");
        if (f.min || f.max) {
          require(!(v.is_number_unsigned() && v.get<std::uint64_t>() > INT64_MAX) &&
                      within(v.get<std::int64_t>(), f.min, f.max),
                  "a bounded integer is within its bounds");
        }
        break;
      case web::FieldType::Number:
        require(v.is_number(), "a number field is a number");
        break;
      case web::FieldType::Boolean: require(v.is_boolean(), "a boolean field is a boolean"); break;
      case web::FieldType::Object: require(v.is_object(), "an object field is an object"); break;
      case web::FieldType::Array:
        require(v.is_array() && within(v.size(), f.min_length, f.max_length),
                "a list field is a list of allowed length");
        break;
      case web::FieldType::Any: break;
    }
  }
}

void after_credentials(const Json& body) {
  const std::string email = text::lower(text::trim(body["email"].get<std::string>()));
  (void)service::email_matches(email);
  (void)text::length(text::trim(body["name"].get<std::string>()));
  (void)text::length(body["password"].get<std::string>());
}

void after_event(const Json& body, std::string_view raw) {
  // Read as the simulation route reads it; a kind other than like, follow and gift is answered
  // "unsupported" before any decision.
  const std::string kind = text::lower(text::trim(body["event"].get<std::string>()));
  auto incoming = receivers::read_relay_event(kind, body["data"]);
  if (!incoming) return;
  const service::LiveEvent event = service::read_event(std::move(*incoming), false, "simulation");
  if (service::refusal_before_store(event)) return;
  fuzz::check_decision(event, fuzz::fuzz_state(raw), fuzz::fuzz_rules());
}

void after_rules(const Json& body) {
  const Json rules = service::validate_rules(body);  // a Refusal is the route's own answer
  const auto stored = parse_json(dump(rules));
  require(stored && service::validate_rules(*stored) == rules,
          "validated rules read back from their stored text are the same rules");
  // Every stored gift rule must be usable by the event decision (it throws on an unknown action).
  for (const Json& gift : rules["gifts"]) {
    const Json payload{{"giftName", gift["name"]}, {"giftId", gift["gift_id"]}, {"repeatCount", 1},
                       {"msgId", "1"}};
    fuzz::check_decision(service::read_event(*receivers::read_relay_event("gift", payload), false, "simulation"),
                         fuzz::fuzz_state(""), rules);
  }
}

void after_config(const Json& body) {
  (void)service::limits::one_of(service::limits::kGames, body["game"].get<std::string>());
  (void)service::limits::one_of(service::limits::kThemes, body["theme"].get<std::string>());
  (void)text::length(text::trim(body["name"].get<std::string>()));
  (void)body["base_target"].get<std::int64_t>();
}

void after_live_profile(const Json& body) {
  (void)body["provider"].get<std::string>();
  const std::string typed = body["unique_id"].get<std::string>();
  if (text::trim(typed).empty()) return;
  try {
    const std::string id = receivers::normalize_unique_id(typed);
    require(receivers::normalize_unique_id(id) == id, "a normalised TikTok user id stays as it is");
  } catch (const receivers::InvalidUniqueId&) {
  }
}

struct BodyRoute {
  const char* path;
  const web::Schema& schema;
  void (*after)(const Json& body, std::string_view raw);
};

const std::vector<BodyRoute>& body_routes() {
  static const std::vector<BodyRoute> routes{
      {"/api/auth/login", service::credentials_schema(), [](const Json& b, std::string_view) { after_credentials(b); }},
      {"/api/event", service::event_body_schema(), after_event},
      {"/api/rules", service::rules_body_schema(), [](const Json& b, std::string_view) { after_rules(b); }},
      {"/api/config", service::config_body_schema(), [](const Json& b, std::string_view) { after_config(b); }},
      {"/api/hud-theme", service::hud_theme_body_schema(),
       [](const Json& b, std::string_view) { (void)b["theme"].get<std::string>(); }},
      {"/api/match", service::match_body_schema(),
       [](const Json& b, std::string_view) { (void)b["kills"].get<std::int64_t>(); }},
      {"/api/live-config", service::live_profile_body_schema(),
       [](const Json& b, std::string_view) { after_live_profile(b); }},
  };
  return routes;
}

std::string_view current_body;

const web::App& app() {
  static const web::App* instance = [] {
    auto* a = new web::App("fuzz");
    for (const BodyRoute& route : body_routes()) {
      web::RouteOptions options;
      options.body = route.schema;
      a->post(route.path, [&route](web::Request& r) {
        require(fuzz::json_nesting(r.body) <= kMaxJsonDepth, "only JSON within the nesting limit is read");
        check_conforms(route.schema, r.json);
        route.after(r.json, current_body);
        return web::Response::json(Json{{"ok", true}});
      }, options);
    }
    return a;
  }();
  return *instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A failure answered 500 is logged by type; the property check below names it instead.
  static const bool quiet = (std::cerr.rdbuf(nullptr), true);
  (void)quiet;
  const auto& routes = body_routes();
  web::Request request;
  request.method = "POST";
  request.path = routes[data[0] % routes.size()].path;
  request.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  current_body = request.body;
  const web::Response response = app().handle(request);
  fuzz::require(response.status == 200 || response.status == 400 || response.status == 413 ||
                    response.status == 422,
                "a body is answered, refused or declared invalid, never a server error");
  return 0;
}
