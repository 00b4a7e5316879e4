#pragma once
// The challenge rules: the action table, the rules document stored per creator, its defaults and
// its validation. Pure functions; no store access.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace fragtide::service {

struct Action {
  std::string_view name;
  std::string_view counter;  // column of users: "kills" or "target"
  int sign;
};

inline constexpr std::array<Action, 4> ACTIONS{{
    {"kills_plus", "kills", +1},
    {"kills_minus", "kills", -1},
    {"target_plus", "target", +1},
    {"target_minus", "target", -1},
}};

std::optional<Action> find_action(std::string_view name);

// A new default rules document.
Json default_rules();
// enabled, action, amount of the rule object at `path` of the document ("like", "gifts.0");
// a Refusal 400 "ルールの変更先が無効です" on the field "<path>.action" for an unknown action.
Json normalize_action(const Json& rule, const std::string& path);
// Validated rules document from an object with like, follow and gifts; otherwise a Refusal 400
// with the first failure's detail, on the path of the member it concerns ("gifts.2.name").
Json validate_rules(const Json& body);

}  // namespace fragtide::service
