#pragma once
// Percent-decoding of request paths and query strings.
#include <string>
#include <string_view>

namespace fragtide::web {

// Decodes %XX sequences; a malformed sequence is kept as written. With plus_as_space, "+" becomes
// a space (query strings in form encoding).
std::string percent_decode(std::string_view s, bool plus_as_space = false);

}  // namespace fragtide::web
