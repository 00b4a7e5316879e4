/*
 * Writes each message to standard error as one "LEVEL:logger:message" line, under a process-wide
 * lock that keeps lines from different threads apart.
 */
#include "common/log.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

namespace fragtide::log {
namespace {

// A local static is built on first use, so logging also works while other globals are still being
// initialised.
std::mutex& out_mutex() {
  static std::mutex m;
  return m;
}

void write(std::string_view level, std::string_view logger, std::string_view message) {
  std::lock_guard lock(out_mutex());
  std::cerr << level << ':' << logger << ':' << message << '\n';
}

}  // namespace

void error(std::string_view logger, std::string_view message) { write("ERROR", logger, message); }
void warning(std::string_view logger, std::string_view message) { write("WARNING", logger, message); }
void info(std::string_view logger, std::string_view message) { write("INFO", logger, message); }

// Needs a running catch handler; elsewhere it gives "unknown". The demangled name is malloc
// memory, hence std::free.
std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

}  // namespace fragtide::log
