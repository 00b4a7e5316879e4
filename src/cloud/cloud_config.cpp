/*
 * Builds the cloud settings from environment lookups; the address alone decides whether there are
 * any, while a missing key or CA file becomes an empty string instead of an error.
 */
#include "cloud/cloud_config.hpp"

#include "net/http_client.hpp"

namespace fragtide::cloud {

std::optional<CloudConfig> cloud_config_from_environment(const EnvLookup& env) {
  auto url = env("FRAGTIDE_SUPABASE_URL");
  if (!url || url->empty()) return std::nullopt;
  CloudConfig config;
  config.url = *url;
  config.key = env("FRAGTIDE_SUPABASE_KEY").value_or("");
  config.ca_file = env("FRAGTIDE_CLOUD_CA_FILE").value_or("");
  config.connect_to = net::connect_to_from_environment(env);
  return config;
}

}  // namespace fragtide::cloud
