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
// enabled, action, amount of one rule object; 400 "ルールの変更先が無効です" for an unknown action.
Json normalize_action(const Json& rule);
// Validated rules document from an object with like, follow and gifts; HttpError 400 with the
// first failure's detail otherwise.
Json validate_rules(const Json& body);

}  // namespace fragtide::service
