#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "common/errors.hpp"
#include "web/request.hpp"
#include "web/response.hpp"

namespace fragtide::service {

// Seams that later features fill; each is a no-op until then.
struct ServiceHooks {
  // Logout: the notice owner is cleared when it is this creator.
  std::function<void(std::int64_t user_id)> clear_notice_owner;
  // Logout of a cloud-linked creator; an answer replaces the local logout.
  std::function<std::optional<web::Response>(web::Request&, const Json& user)> cloud_logout;
  // Tells both receivers that the selection may have changed.
  std::function<void()> notify_receivers;
};

}  // namespace fragtide::service
