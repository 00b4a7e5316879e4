#pragma once
// The gift notice queue as event processing and logout reach it. The notice subsystem
// implements it; until it is installed counted gifts make no notice.
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.hpp"

namespace fragtide::db {
class Connection;
}

namespace fragtide::service {

// One counted gift, handed to the notice queue inside the event's unit of work.
struct GiftNotice {
  std::int64_t user_id = 0;
  std::string gift_id;
  std::string name;
  std::string sender;
  std::int64_t count = 0;
  std::string source;
  std::optional<Json> catalog_entry;
  std::string sender_key;
  bool operator==(const GiftNotice&) const = default;
};

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;

  // Queues (or merges) the notice of a counted gift, writing only on the given connection.
  // Thread: the caller of process_event (a receiver thread or a request worker). Held: LOCK and
  // the event's open transaction on `c`; the notice is stored if and only if the event commits,
  // and an exception rolls the whole event back. May block only on the store (the event's busy
  // timeout); never opens a connection of its own, never touches the network.
  virtual void enqueue(db::Connection& /*c*/, const GiftNotice& /*notice*/) {}

  // Logout of a creator: releases the notice window's ownership when this creator holds it.
  // Thread: a request worker. Held: nothing (no LOCK, no transaction). May take LOCK and open
  // its own unit of work; should not block beyond that.
  virtual void clear_owner(std::int64_t /*user_id*/) {}
};

}  // namespace fragtide::service
