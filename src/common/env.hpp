#pragma once
// Reading the environment through a seam, so that a test can choose every variable a program sees.
#include <functional>
#include <optional>
#include <string>

namespace fragtide {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
// The real process environment.
EnvLookup process_environment();

}  // namespace fragtide
