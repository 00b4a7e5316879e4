#pragma once
// The gift catalog as the stream service reads it: a lookup by catalog id for gift events and
// the catalog's version for the live state. The catalog subsystem implements it; until it is
// installed the service runs without a catalog (no entry is ever found, no version is shown).
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.hpp"

namespace fragtide::service {

class GiftCatalogView {
 public:
  virtual ~GiftCatalogView() = default;

  // A copy of the catalog entry of a numeric gift id, or nothing.
  // Thread: the caller of process_event (a receiver thread or a request worker). Held: LOCK and
  // the event's open transaction, on every gift counted. Must not block: an in-memory lookup
  // under the catalog's own lock, never the disk or the network.
  virtual std::optional<Json> find(const std::string& /*gift_id*/) { return std::nullopt; }

  // A copy of the first entry of the list, in the order the catalog screen shows it, or nothing
  // when the list is empty. Thread: a request worker. Held: nothing. Must not block.
  virtual std::optional<Json> first() { return std::nullopt; }

  // Opaque version text that changes whenever the list or a picture changes; the live state
  // sends it as gallery_revision, and no member at all while this is nothing.
  // Thread: request workers and the live streams' blocking pool, several at once. Held: nothing
  // (no LOCK, no transaction). Must not block: it is polled by every open stream.
  virtual std::optional<std::string> version() { return std::nullopt; }

  // The local picture address ("/gift-image/...") of a catalog picture URL, else `url` itself.
  // Thread: request workers and the live streams' blocking pool. Held: nothing. Must not block:
  // an in-memory lookup.
  virtual std::string cached_url(const std::string& url) { return url; }

  // The display names a creator attached to gifts (nothing: no creator), for named(). Opaque to
  // the caller; read once per batch of rows. Thread: request workers and the live streams'
  // blocking pool. Held: nothing (it reads the names store on a connection of its own).
  virtual Json display_names(std::optional<std::int64_t> /*owner*/) { return Json::object(); }

  // A catalog row with its display name members added from `names` (a display_names result).
  // Thread and locks as display_names; in memory only.
  virtual Json named(const Json& row, const Json& /*names*/) { return row; }
};

}  // namespace fragtide::service
