#pragma once
// What a subsystem of the stream service is given when it installs itself: the folders, the
// environment, the shared core (main database, LOCK, interfaces, change feed), the localization,
// the accounts (session check) and the receiver control. Everything here is owned by the
// StreamService and outlives every subsystem; the references are valid from install until the
// service is destroyed.
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "host/subsystem.hpp"
#include "localization/localization.hpp"
#include "service/accounts.hpp"
#include "service/core.hpp"
#include "service/receiver_control.hpp"
#include "platform/window_bridge.hpp"

namespace fragtide::service {

struct Context {
  const std::filesystem::path& resources;  // read-only data files (pages, dictionaries)
  const std::filesystem::path& data;       // the data folder: stores of every subsystem
  const EnvLookup& env;
  ServiceCore& core;
  localization::Localization& localization;
  Accounts& accounts;
  ReceiverControl& receivers;
  platform::WindowBridge& window_bridge;  // the desktop window's return signal (never available without it)

  // Keeps an object of a subsystem alive as long as the service; objects kept are destroyed in
  // the reverse order of keeping, after the server stopped and before the main database closes.
  template <class T>
  T& keep(std::unique_ptr<T> object) {
    T& ref = *object;
    kept.push_back(std::shared_ptr<void>(std::move(object)));
    return ref;
  }
  std::vector<std::shared_ptr<void>>& kept;

  // Stops work that runs on a thread of its own and reaches other subsystems (through the seams
  // or the snapshot builders). Every stop registered runs, the last registered first, before any
  // kept object is destroyed: a subsystem installed early must not call into one already gone.
  void stop_first(std::function<void()> stop) { stops.push_back(std::move(stop)); }
  std::vector<std::function<void()>>& stops;
};

using Subsystem = host::Subsystem<Context>;

}  // namespace fragtide::service
