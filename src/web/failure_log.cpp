#include "web/failure_log.hpp"

#include <string>

#include "common/log.hpp"

namespace fragtide::web {

void log_current_failure(std::string_view what) {
  try {
    log::error("fragtide.web", std::string(what) + " failed: " + log::current_exception_type());
  } catch (...) {
    // Logging must never turn one failure into two.
  }
}

}  // namespace fragtide::web
