#pragma once
// The live receivers as the rest of the service reaches them: a nudge after the selection may
// have changed, and the connection status of the private live state. Receiver control
// implements it; without it (a service with no receivers) nothing is nudged and the status is
// an empty object.
#include <cstdint>

#include "common/errors.hpp"

namespace fragtide::service {

class ReceiverLink {
 public:
  virtual ~ReceiverLink() = default;

  // Both receivers re-read their settings promptly (after a reset raised the generation).
  // Thread: a request worker. Held: nothing (the change has committed). Must not block: it only
  // wakes the receivers' own threads.
  virtual void notify_receivers() {}

  // The creator's connection status for the private live state.
  // Thread: the live streams' blocking pool. Held: nothing. Reads the selection on connections
  // of its own with a short busy timeout; must not block beyond that.
  virtual Json connection_snapshot(std::int64_t /*user_id*/) const { return Json::object(); }
};

}  // namespace fragtide::service
