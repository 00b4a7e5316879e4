#pragma once
// The limits and choices of the creator's forms, defined once: the routes check input against
// them and the pages read them from /ui/limits.js (with the gift catalog's own), so that no number or list is copied into the
// page scripts. Display labels stay with the pages; only values and bounds live here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/bounds.hpp"
#include "common/errors.hpp"
#include "web/app.hpp"

namespace fragtide::service::limits {

using bounds::Length;
using bounds::Range;

// Accounts.
inline constexpr std::size_t kEmailMax = 180;
inline constexpr Length kDisplayName{2, 45};  // after trimming
inline constexpr Length kPassword{8, 128};

// Configuration, HUD theme and matches.
inline constexpr std::array<std::string_view, 5> kGames{"APEX", "COD", "VALORANT", "FORTNITE", "OTHER"};
inline constexpr std::array<std::string_view, 7> kThemes{"cyan", "amber", "violet", "cute",
                                                         "fps",  "cyber", "minimal"};
inline constexpr std::array<std::string_view, 4> kHudThemes{"cute", "fps", "cyber", "minimal"};
inline constexpr Range kBaseTarget{1, 999999};
inline constexpr Range kMatchKills{0, 100};
inline constexpr std::int64_t kMatchesPerStream = 1000;

// Rules. Amounts and the like step are clamped into their ranges rather than refused.
inline constexpr std::size_t kGiftRulesMax = 40;
inline constexpr Range kRuleAmount{1, 1000};
inline constexpr Range kLikeStep{1, 100000};

// Receiver connection.
inline constexpr std::array<std::string_view, 2> kProviders{"tikfinity", "tiktoklive"};
inline constexpr std::size_t kUniqueIdInputMax = 80;  // characters as typed, "@" and spaces included

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& choices, std::string_view value) {
  for (std::string_view choice : choices)
    if (choice == value) return true;
  return false;
}

// The service's part of the document the pages read: {"display_name": {"min": 2, "max": 45},
// "games": [...], ...}. The stream program adds the other subsystems' bounds.
Json document();

// GET /ui/limits.js: an ES module `export const LIMITS = {...};` of `document`.
void register_route(web::App& app, const Json& document);

}  // namespace fragtide::service::limits
