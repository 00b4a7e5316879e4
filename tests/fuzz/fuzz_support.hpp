#pragma once
// Helpers the fuzz targets share: the check that stops a run on a broken property, and the nesting
// depth of JSON text read without a parser.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fragtide::fuzz {

// Aborts on a broken property, so that libFuzzer keeps the input. (A thrown exception could be
// caught and answered by the code under test.)
inline void require(bool ok, const char* property) {
  if (ok) return;
  std::fprintf(stderr, "property broken: %s\n", property);
  std::abort();
}

// Deepest nesting of arrays and objects in JSON text, brackets inside strings not counted. Exact
// for valid JSON; for anything else an upper bound of what a parser could have opened.
inline int json_nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace fragtide::fuzz
