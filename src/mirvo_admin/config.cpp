/*
 * Fills the admin settings from an environment lookup and judges the URLs among them. Both URL
 * checks rest on parse_url, but they act at different times: a bad issuer stops from_env with an
 * exception, while an unsuitable base_url is accepted there and only makes google_ready() false.
 * The data folder is resolved separately and is not part of the record.
 */
#include "mirvo_admin/config.hpp"

#include <boost/url/parse.hpp>

#include "common/paths.hpp"
#include "common/text.hpp"
#include "host/service_host.hpp"
#include "platform/user_folders.hpp"

namespace fragtide::mirvo_admin {

std::optional<UrlParts> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  UrlParts parts;
  // The parameter text does not get in the way here: a name before "::" is looked up among
  // namespaces and types only.
  parts.scheme = text::ascii_lower(parsed->scheme());
  // IPv6 literals without their brackets, as a Host header's name is compared.
  parts.host = text::ascii_lower(parsed->host_type() == boost::urls::host_type::ipv6 ? parsed->encoded_host_address()
                                                                                      : parsed->encoded_host());
  parts.has_userinfo = parsed->has_userinfo();
  parts.path = parsed->encoded_path();
  // True even for a bare "?" with nothing after it, so the callers refuse that form too.
  parts.has_query = parsed->has_query();
  parts.has_fragment = parsed->has_fragment();
  return parts;
}

// Removes every trailing slash, so "a//" gives "a" and "/" gives an empty string.
std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

bool AdminConfig::google_ready() const {
  if (offline_demo) return false;
  // The default base_url is plain http, so an unset address ends in false here. A lone "/" as path
  // passes, since a record built without from_env may still carry it.
  const auto url = parse_url(base_url);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_userinfo || url->has_query ||
      url->has_fragment || !(url->path.empty() || url->path == "/")) {
    return false;
  }
  return text::length(session_secret) >= 32 && !google_client_id.empty() && !google_client_secret.empty() &&
         !google_sub.empty() && !allowed_email.empty();
}

// Unlike the base_url check in google_ready(), this one allows a path.
bool valid_issuer(std::string_view issuer) {
  const auto url = parse_url(issuer);
  return url && url->scheme == "https" && !url->host.empty() && !url->has_userinfo && !url->has_query &&
         !url->has_fragment;
}

AdminConfig from_env(const std::filesystem::path& path, const EnvLookup& env) {
  AdminConfig config;
  config.db_path = path;
  const auto value = [&env](const char* name) { return env(name).value_or(""); };
  // A variable that is set but empty replaces the default, and google_ready() then fails on the
  // empty URL. An empty issuer below keeps its default instead.
  if (auto base = env("MIRVO_ADMIN_BASE_URL")) config.base_url = strip_trailing_slashes(*base);
  config.session_secret = value("MIRVO_ADMIN_SESSION_SECRET");
  config.google_client_id = value("MIRVO_ADMIN_GOOGLE_CLIENT_ID");
  config.google_client_secret = value("MIRVO_ADMIN_GOOGLE_CLIENT_SECRET");
  config.google_sub = value("MIRVO_ADMIN_GOOGLE_SUB");
  config.allowed_email = value("MIRVO_ADMIN_ALLOWED_EMAIL");
  if (auto issuer = env("MIRVO_ADMIN_OIDC_ISSUER"); issuer && !issuer->empty()) {
    config.issuer = strip_trailing_slashes(*issuer);
    // ID tokens are trusted on the strength of the keys fetched from here.
    if (!valid_issuer(config.issuer))
      throw host::SettingsError("MIRVO_ADMIN_OIDC_ISSUER must be an https:// address without credentials, query or fragment");
  }
  config.ca_file = value("MIRVO_ADMIN_CA_FILE");
  return config;
}

}  // namespace fragtide::mirvo_admin

namespace fragtide::mirvo_admin {

std::filesystem::path data_directory(const EnvLookup& env) {
  if (auto dir = env("MIRVO_ADMIN_DATA_DIR"); dir && !dir->empty()) {
    const std::string& path = *dir;
    // The slash is dropped with the tilde, because joining a path that starts with "/" would
    // discard the home folder: "~/x" gives "x", and "~" gives an empty rest. A form such as
    // "~name" is taken literally.
    if (path == "~" || path.starts_with("~/"))
      return std::filesystem::absolute(platform::home_folder(env) / path_from_utf8(path.substr(path.size() > 1 ? 2 : 1)));
    // A relative path is resolved against the current directory at the time of the call.
    return std::filesystem::absolute(path_from_utf8(path));
  }
  return std::filesystem::absolute(platform::local_app_data(env) / "MIRVO ADMIN" / "data");
}

}  // namespace fragtide::mirvo_admin
