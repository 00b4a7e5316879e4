// Fuzz target for the cloud's answers: any bytes as the body of a refused call (with a few
// statuses), of a successful reply, and, when JSON, as a user object and a token grant. Each ends
// in a value or in one of the cloud client's own errors with a known status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cloud/cloud_replies.hpp"
#include "common/json.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fragtide;
  using namespace fragtide::cloud;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto known = [](int s) { return s == 401 || s == 403 || s == 409 || s == 429 || s == 503; };

  for (long status : {400L, 403L, 409L, 429L, 500L}) {
    const CloudError e = refusal(status, body);
    fuzz::require(known(e.status()), "refusal status");
  }
  Json reply;
  try {
    reply = reply_body(body);
  } catch (const CloudError& e) {
    fuzz::require(e.status() == 503, "bad reply status");
    return 0;
  }
  try {
    const Json& user = checked_user(reply);
    fuzz::require(user["id"].is_string() && user["id"].get<std::string>().size() == 36, "user id form");
  } catch (const CloudError& e) {
    fuzz::require(e.status() == 401 || e.status() == 403, "user check status");
  }
  try {
    const TokenGrant grant = token_grant(reply);
    fuzz::require(!grant.access_token.empty() && !grant.refresh_token.empty() && grant.expires_in > 0,
                  "grant members");
    for (const std::string* token : {&grant.access_token, &grant.refresh_token})
      fuzz::require(token->find_first_of(" \r\n") == std::string::npos, "a token fits a header line");
  } catch (const CloudError& e) {
    fuzz::require(e.status() == 401, "grant refusal status");
  }
  return 0;
}
