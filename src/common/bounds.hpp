#pragma once
// The two shapes of a form's bounds, shared by every subsystem that declares its own limits.
#include <cstddef>
#include <cstdint>

#include "common/json.hpp"

namespace fragtide::bounds {

struct Range {  // whole numbers
  std::int64_t min;
  std::int64_t max;
};
struct Length {  // characters (code points)
  std::size_t min;
  std::size_t max;
};

// {"min": ..., "max": ...}, as the pages read a bound.
inline Json to_json(Range r) { return Json{{"min", r.min}, {"max", r.max}}; }
inline Json to_json(Length r) { return Json{{"min", r.min}, {"max", r.max}}; }

}  // namespace fragtide::bounds
