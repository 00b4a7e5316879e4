/*
 * Builds a JSON document from the form constants and, separately, serves whatever document the
 * caller passes in as a JavaScript module, which leaves the caller free to add members between the
 * two steps.
 */
#include "service/form_limits.hpp"

#include "common/json.hpp"
#include "service/rules.hpp"

namespace fragtide::service::limits {
namespace {

// N is deduced from the array, and the choices keep their declared order.
template <std::size_t N>
Json list(const std::array<std::string_view, N>& choices) {
  Json out = Json::array();
  for (std::string_view choice : choices) out.push_back(std::string(choice));
  return out;
}

}  // namespace

Json document() {
  // Taken from the rules' own action table, so an action added there appears here without a second
  // edit.
  Json actions = Json::array();
  for (const Action& action : ACTIONS) actions.push_back(std::string(action.name));
  return Json{{"email", {{"max", kEmailMax}}},
              {"display_name", to_json(kDisplayName)},
              {"password", to_json(kPassword)},
              {"games", list(kGames)},
              {"themes", list(kThemes)},
              {"hud_themes", list(kHudThemes)},
              {"base_target", to_json(kBaseTarget)},
              {"match_kills", to_json(kMatchKills)},
              {"gift_rules", {{"max", kGiftRulesMax}}},
              {"rule_amount", to_json(kRuleAmount)},
              {"like_step", to_json(kLikeStep)},
              {"actions", actions},
              {"providers", list(kProviders)},
              {"unique_id", {{"max", kUniqueIdInputMax}}}};
}

void register_route(web::App& app, const Json& document) {
  // Built once: the values are compile-time constants.
  const std::string script = "export const LIMITS = " + dump(document) + ";\n";
  // The handler owns a copy of the script, so document need not outlive this call, and later
  // changes to it are not served. With no-cache a browser may store the module but must revalidate
  // it before reuse.
  app.get("/ui/limits.js", [script](web::Request&) {
    auto response = web::Response::bytes(script, "application/javascript");
    response.set_header("Cache-Control", "no-cache");
    return response;
  });
}

}  // namespace fragtide::service::limits
