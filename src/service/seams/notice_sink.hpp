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

// One gift to show: a counted gift handed to the notice queue inside the event's unit of work,
// or a creator's test notice.
struct GiftNotice {
  std::int64_t user_id = 0;  // the creator whose notices show it
  std::string gift_id;
  std::string name;  // the gift's label as received
  std::string sender;
  std::int64_t count = 0;
  std::string source;
  // The gift's catalog entry (display name applied or not), whose preview_url, display_name,
  // name and diamond_count the notice reads; nothing when the catalog has none.
  std::optional<Json> catalog_entry;
  std::string sender_key;  // the viewer's stable identity; empty when unknown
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
