#pragma once
// JSON helpers shared by every module: the truth value and text value of a member, the clamped
// whole-number conversion `number`, and the two dump forms used for stored documents.
#include <cstdint>
#include <optional>
#include <stdexcept>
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
// Deepest nesting of arrays and objects read from any text. Nothing this service reads or stores
// comes near it; it keeps hostile input from driving the recursive copy, compare and dump code of
// the JSON library into a stack overflow.
inline constexpr int kMaxJsonDepth = 100;

// Text that is valid JSON but nests deeper than kMaxJsonDepth.
class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// Parses text into JSON; nullopt when it is not valid JSON or nests too deep.
std::optional<Json> parse_json(std::string_view text);
// Parses text into JSON; throws the JSON library's parse_error when it is not valid JSON and
// JsonTooDeep when it nests too deep.
Json parse_json_or_throw(std::string_view text);

}  // namespace fragtide
