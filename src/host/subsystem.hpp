#pragma once
// A subsystem joins a program at start-up through one install function: it adds its routes, its
// background work (the application's start and stop hooks) and its interfaces to the program's
// context. Programs list their subsystems in start-up order; each installs once, on the thread
// that builds the program, before the server starts.
#include <string_view>

#include "web/app.hpp"

namespace fragtide::host {

template <class Context>
struct Subsystem {
  std::string_view name;
  void (*install)(web::App& app, Context& context);
};

}  // namespace fragtide::host
