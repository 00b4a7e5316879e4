#include "service/form_limits.hpp"

#include "common/json.hpp"
#include "service/rules.hpp"

namespace fragtide::service::limits {
namespace {

Json range(Range r) { return Json{{"min", r.min}, {"max", r.max}}; }
Json range(Length r) { return Json{{"min", r.min}, {"max", r.max}}; }

template <std::size_t N>
Json list(const std::array<std::string_view, N>& choices) {
  Json out = Json::array();
  for (std::string_view choice : choices) out.push_back(std::string(choice));
  return out;
}

}  // namespace

Json document() {
  Json actions = Json::array();
  for (const Action& action : ACTIONS) actions.push_back(std::string(action.name));
  return Json{{"email", {{"max", kEmailMax}}},
              {"display_name", range(kDisplayName)},
              {"password", range(kPassword)},
              {"games", list(kGames)},
              {"themes", list(kThemes)},
              {"hud_themes", list(kHudThemes)},
              {"base_target", range(kBaseTarget)},
              {"match_kills", range(kMatchKills)},
              {"gift_rules", {{"max", kGiftRulesMax}}},
              {"rule_amount", range(kRuleAmount)},
              {"like_step", range(kLikeStep)},
              {"actions", actions},
              {"providers", list(kProviders)},
              {"unique_id", {{"max", kUniqueIdInputMax}}},
              {"gift_display_name", range(kGiftDisplayName)},
              {"gift_name_note", {{"max", kGiftNameNoteMax}}},
              {"observed_id", {{"max", kObservedIdMax}}},
              {"observed_name", range(kObservedName)},
              {"observation_context", range(kObservationContext)},
              {"refresh_interval", range(kRefreshInterval)}};
}

void register_route(web::App& app) {
  // Built once: the values are compile-time constants.
  const std::string script = "export const LIMITS = " + dump(document()) + ";\n";
  app.get("/ui/limits.js", [script](web::Request&) {
    auto response = web::Response::bytes(script, "application/javascript");
    response.set_header("Cache-Control", "no-cache");
    return response;
  });
}

}  // namespace fragtide::service::limits
