#pragma once
// The settings of the cloud account: the hosted project's address and publishable key, and the
// page the confirmation e-mail sends the browser back to. Without an address the cloud is not
// configured: the service runs as before and its cloud screens say so.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace fragtide::cloud {

// Where the confirmation e-mail's link lands once the cloud has confirmed the address. It names
// port 8799 whatever port the service actually uses: the link is fixed at sign-up.
inline constexpr std::string_view EMAIL_CONFIRMATION_URL = "http://127.0.0.1:8799/auth/email-confirmed";

struct CloudConfig {
  std::string url;                      // SUPABASE_URL: must begin with "https://"
  std::string key;                      // SUPABASE_PUBLISHABLE_KEY: the publishable key only
  std::string ca_file;                  // extra trust anchors (PEM); empty: the system's store
  std::vector<std::string> connect_to;  // connection overrides (tests, private deployments)
};

// FRAGTIDE_SUPABASE_URL, FRAGTIDE_SUPABASE_KEY, FRAGTIDE_CLOUD_CA_FILE and FRAGTIDE_CONNECT_TO;
// nullopt when FRAGTIDE_SUPABASE_URL is unset or empty. The values are checked by CloudClient.
std::optional<CloudConfig> cloud_config_from_environment(const EnvLookup& env);

}  // namespace fragtide::cloud
