#pragma once
// The limits and choices of the creator's forms, defined once: the routes check input against
// them and the pages read them from /ui/limits.js, so that no number or list is copied into the
// page scripts. Display labels stay with the pages; only values and bounds live here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/errors.hpp"
#include "web/app.hpp"

namespace fragtide::service::limits {

struct Range {  // whole numbers
  std::int64_t min;
  std::int64_t max;
};
struct Length {  // characters (code points)
  std::size_t min;
  std::size_t max;
};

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

// Gift catalog: display names, observations and the refresh interval. A display name and its
// note are limited as stored, after trimming, by the name store with its own messages; the
// request may carry blanks around them up to the input bounds, so that a text too long once
// trimmed gets that message rather than the generic one. Observed texts are counted as sent.
inline constexpr Length kGiftDisplayName{1, 80};
inline constexpr std::size_t kGiftNameNoteMax = 500;
inline constexpr std::size_t kGiftDisplayNameInputMax = 4 * kGiftDisplayName.max;
inline constexpr std::size_t kGiftNameNoteInputMax = 4 * kGiftNameNoteMax;
inline constexpr std::size_t kObservedIdMax = 32;
inline constexpr Length kObservedName{1, 200};
inline constexpr Length kObservationContext{1, 500};
inline constexpr std::size_t kExpectedImageUrlMax = 1024;
inline constexpr Range kRefreshInterval{300, 86400};  // seconds

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& choices, std::string_view value) {
  for (std::string_view choice : choices)
    if (choice == value) return true;
  return false;
}

// The document the pages read: {"display_name": {"min": 2, "max": 45}, "games": [...], ...}.
Json document();

// GET /ui/limits.js: an ES module `export const LIMITS = {...};` of document().
void register_route(web::App& app);

}  // namespace fragtide::service::limits
