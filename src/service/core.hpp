#pragma once
// The shared services every domain function of the stream service works with: the main
// database, LOCK, the interfaces of the subsystems around the service, and the change feed of
// the live streams. Owned by StreamService; handed around by reference.
#include <mutex>

#include "db/database.hpp"
#include "service/change_feed.hpp"
#include "service/seams.hpp"

namespace fragtide::service {

struct ServiceCore {
  const db::Database& database;
  std::recursive_timed_mutex& lock;
  Seams& seams;
  ChangeFeed& changes;
};

}  // namespace fragtide::service
