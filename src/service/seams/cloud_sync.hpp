#pragma once
// The cloud copy of a creator's settings as the local saves and the logout reach it. The cloud
// subsystem implements it; until it is installed every creator is local only.
#include <cstdint>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace fragtide::db {
class Connection;
}

namespace fragtide::service {

class CloudSync {
 public:
  virtual ~CloudSync() = default;

  // A settings save changed the creator's settings: mark the cloud copy out of date.
  // Thread: a request worker. Held: LOCK and the save's open transaction on `c`, right after
  // the save's own update; an exception rolls the save back. Writes only on `c`; must not block
  // (no network).
  virtual void mark_pending(db::Connection& /*c*/, std::int64_t /*user_id*/) {}

  // After the save committed and before its answer is built: upload the settings, with the
  // cloud tokens of the login session that saved (`session_key`, its sessions.token_hash) when
  // it has any.
  // Thread: the same request worker. Held: nothing (LOCK released, transaction committed). May
  // block on the network (the save's answer waits); failures are kept, never thrown.
  virtual void after_save(std::int64_t /*user_id*/, const std::string& /*session_key*/) {}

  // Logout of a creator whose profile may be linked to a cloud account. An answer replaces the
  // local logout; nothing means the local logout goes ahead.
  // Thread: a request worker, after the origin check and the notice owner release. Held:
  // nothing. May take LOCK for its own unit of work and may block on the network.
  virtual std::optional<web::Response> logout(web::Request& /*request*/, const Json& /*user*/) {
    return std::nullopt;
  }
};

}  // namespace fragtide::service
