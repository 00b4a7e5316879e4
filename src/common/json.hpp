#pragma once
// JSON helpers shared by every module: the truth value and text value of a member, the clamped
// whole-number conversion `number`, and the two dump forms used for stored documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"

namespace fragtide {

// false, 0, 0.0, null, "" and empty arrays/objects are false; everything else is true.
bool truthy(const Json& v);
// Member lookup that treats a non-object or a missing member as null.
const Json& member(const Json& obj, std::string_view key);
bool has_member(const Json& obj, std::string_view key);
// Text value: a string unchanged, a whole number in decimal. Other values: null -> "",
// booleans -> "true"/"false", fractional numbers in their shortest round-trip form,
// arrays and objects as compact JSON.
std::string text_value(const Json& v);
// Clamped whole-number conversion: integers as they are, booleans 1/0, fractions truncated
// toward zero, texts that are an optionally signed decimal integer after trimming; else lo.
std::int64_t number(const Json& v, std::int64_t lo = 0, std::int64_t hi = 999999);
// Compact dump with non-ASCII characters written as they are (stored documents).
std::string dump(const Json& v);
// Canonical form for fingerprints and versions: keys sorted by code point at every level,
// separators ", " and ": ", non-ASCII kept.
std::string canonical_dump(const Json& v);
// Parses text into JSON; nullopt when it is not valid JSON.
std::optional<Json> parse_json(std::string_view text);

}  // namespace fragtide
