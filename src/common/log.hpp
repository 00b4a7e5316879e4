#pragma once
// Minimal leveled logging to standard error. The services log at error level only; log lines
// name the type of a failure, never a payload, token or password.
#include <string>
#include <string_view>

namespace fragtide::log {

void error(std::string_view logger, std::string_view message);
void warning(std::string_view logger, std::string_view message);
void info(std::string_view logger, std::string_view message);
// Type name of the exception currently being handled (demangled), for "failed: <type>" lines.
std::string current_exception_type();

}  // namespace fragtide::log
