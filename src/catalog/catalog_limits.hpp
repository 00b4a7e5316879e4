#pragma once
// The bounds of the gift catalog's forms: display names, observations and the refresh interval.
// The catalog's bodies and name store check against them; the service's limits document
// (/ui/limits.js) publishes them to the pages with the other forms' bounds.
#include <cstddef>

#include "common/bounds.hpp"
#include "common/json.hpp"

namespace fragtide::catalog::limits {

using bounds::Length;
using bounds::Range;

// A display name and its note are limited as stored, after trimming, by the name store with its
// own messages; the request may carry blanks around them up to the input bounds, so that a text
// too long once trimmed gets that message rather than the generic one. Observed texts are counted
// as sent.
inline constexpr Length kGiftDisplayName{1, 80};
inline constexpr std::size_t kGiftNameNoteMax = 500;
inline constexpr std::size_t kGiftDisplayNameInputMax = 4 * kGiftDisplayName.max;
inline constexpr std::size_t kGiftNameNoteInputMax = 4 * kGiftNameNoteMax;
inline constexpr std::size_t kObservedIdMax = 32;
inline constexpr Length kObservedName{1, 200};
inline constexpr Length kObservationContext{1, 500};
inline constexpr std::size_t kExpectedImageUrlMax = 1024;
inline constexpr Range kRefreshInterval{300, 86400};  // seconds

// The members of the pages' limits document that these bounds make up.
Json document();

}  // namespace fragtide::catalog::limits
