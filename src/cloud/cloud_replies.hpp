#pragma once
// Reading what the cloud project answers: the error of a refused call, a reply body, the user
// object of an access token and a token grant. Pure functions over outside input, so that every
// hostile answer ends in one of the cloud's own errors and nothing else.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_client_errors.hpp"
#include "common/errors.hpp"

namespace fragtide::cloud {

// The error for a reply whose status is outside 200 to 299.
CloudError refusal(long status, std::string_view body);
// A successful reply's body: {} when empty; CloudError(kCloudBadReply) when not JSON.
Json reply_body(std::string_view body);
// The user object, checked: a UUID `id`, a non-empty `email` and `email_confirmed_at`.
const Json& checked_user(const Json& user);

struct TokenGrant {
  std::string access_token;
  std::string refresh_token;
  double expires_in = 0;  // whole seconds
};
// A password or refresh grant's reply; CloudError(kCloudBadAuthReply, 401) when a member is
// missing or of the wrong form.
TokenGrant token_grant(const Json& reply);

}  // namespace fragtide::cloud
