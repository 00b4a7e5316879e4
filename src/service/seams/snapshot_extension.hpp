#pragma once
// Members that later subsystems add to a creator's snapshot (the gallery view, the cloud link
// state) and the gift settings version that guards the rules save. Each such subsystem adds its
// own extension to the service's list (Seams); without any the snapshot carries only the
// service's own members. The snapshot asks the extensions in the order they were added: each
// extends the snapshot in turn, and the first that names a gift settings version gives it.
#include <optional>
#include <string>

#include "common/errors.hpp"

namespace fragtide::service {

class SnapshotExtension {
 public:
  virtual ~SnapshotExtension() = default;

  // Version text of the creator's gift settings as stored in the users row; nothing from an
  // extension that keeps no gift settings. While no extension names one, the private snapshot
  // has no gift_settings_version and the rules save checks no expected version.
  // Thread: request workers and the live streams' blocking pool. Held: nothing when building a
  // snapshot; LOCK and the rules save's open transaction when that save checks the version. A
  // computation over the row only: no store, must not block.
  virtual std::optional<std::string> gift_settings_version(const Json& /*user_row*/) {
    return std::nullopt;
  }

  // Adds members to a finished snapshot (public or private form) of the creator in user_row,
  // after the service's own members and those of the extensions added before this one.
  // Thread: request workers and the live streams' blocking pool, several at once. Held: nothing
  // (no LOCK, no transaction). May read the store on a connection of its own; must not block
  // long, since every open stream builds snapshots.
  virtual void extend(Json& /*snapshot*/, const Json& /*user_row*/, bool /*is_public*/) {}
};

}  // namespace fragtide::service
