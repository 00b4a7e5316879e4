#pragma once
// The one workflow of every save of a creator's settings (rules, configuration, HUD theme, the
// gallery and the combined gift settings): the write and the cloud copy's pending mark in one
// unit of work under LOCK, then the creator's streams and the cloud copy told. The routes that
// save settings check their input and stay thin over it.
#include <cstdint>
#include <functional>
#include <string>

#include "common/errors.hpp"
#include "db/database.hpp"
#include "service/core.hpp"

namespace fragtide::service {

// Runs `write` and marks the cloud copy pending on one connection, in one unit of work under
// LOCK: an exception of either rolls both back and propagates, and nothing further happens.
// Once committed (LOCK released) it wakes the creator's streams, runs the cloud's after-save
// step for the login session that saves (`session_key`, its sessions.token_hash), which may
// block on the network, and returns the creator's private snapshot taken after the change.
// Thread: a request worker, holding nothing.
Json save_settings(const ServiceCore& core, std::int64_t user_id, const std::string& session_key,
                   const std::function<void(db::Connection&)>& write);

}  // namespace fragtide::service
