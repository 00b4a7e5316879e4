#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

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
};

// Seams that later features fill; each is a no-op until then.
struct ServiceHooks {
  // Logout: the notice owner is cleared when it is this creator.
  std::function<void(std::int64_t user_id)> clear_notice_owner;
  // Logout of a cloud-linked creator; an answer replaces the local logout.
  std::function<std::optional<web::Response>(web::Request&, const Json& user)> cloud_logout;
  // Tells both receivers that the selection may have changed.
  std::function<void()> notify_receivers;
  // Gift catalog lookup by numeric gift id (a copy of the entry, or nothing).
  std::function<std::optional<Json>(const std::string& gift_id)> catalog_find;
  // Gift notice queue; runs inside the event's unit of work.
  std::function<void(db::Connection&, const GiftNotice&)> enqueue_notice;
  // Settings saves: mark the cloud copy out of date (inside the unit of work), then upload.
  std::function<void(db::Connection&, std::int64_t user_id)> mark_pending;
  std::function<void(std::int64_t user_id)> after_save;
  // Gift settings version of a creator's row (the optimistic check of the rules save).
  std::function<std::string(const Json& user_row)> gift_settings_version;
  // The receivers' connection snapshot, added to the private stream.
  std::function<Json(std::int64_t user_id)> connection_snapshot;
  // Version text of the gift catalog store.
  std::function<std::string()> catalog_version;
  // Extra members of the snapshot: the private form's enrichment and the gallery view.
  std::function<void(Json& snapshot, const Json& user_row, bool is_public)> extend_snapshot;
};

}  // namespace fragtide::service
