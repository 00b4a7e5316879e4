#pragma once
// The admin service's configuration: an immutable record, built directly by the launcher or from
// the environment for a deployed server.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/env.hpp"

namespace fragtide::mirvo_admin {

// The issuer of Google's OpenID Connect service; its discovery document is read below it.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

struct AdminConfig {
  std::filesystem::path db_path;
  std::string base_url = "http://127.0.0.1:8800";  // public origin, no trailing slash
  bool offline_demo = false;
  std::string demo_code;
  std::string session_secret;
  std::string google_client_id;
  std::string google_client_secret;
  std::string google_sub;
  std::string allowed_email;
  // The OpenID provider whose ID tokens are accepted (tests and other providers replace it),
  // and extra trust anchors (PEM file) for reaching it; empty: the system's store only.
  std::string issuer = std::string(kGoogleIssuer);
  std::string ca_file;

  // True only outside demonstration mode, with an HTTPS base_url that is a bare origin, a
  // session secret of at least 32 characters and every Google setting present.
  bool google_ready() const;
};

// The parts of a URL the service checks: scheme and host in lower case.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_userinfo = false;
  std::string path;
  bool has_query = false;
  bool has_fragment = false;
};
// nullopt when text is not an absolute URL with an authority.
std::optional<UrlParts> parse_url(std::string_view text);

// Text without its trailing slashes.
std::string strip_trailing_slashes(std::string_view text);

// True for an https:// address with a host and without credentials, query or fragment: the only
// form of issuer whose discovery document and keys are fetched over a checked connection.
bool valid_issuer(std::string_view issuer);

// A configuration for a deployed server: MIRVO_ADMIN_BASE_URL, _SESSION_SECRET,
// _GOOGLE_CLIENT_ID, _GOOGLE_CLIENT_SECRET, _GOOGLE_SUB, _ALLOWED_EMAIL, plus _OIDC_ISSUER and
// _CA_FILE; demonstration mode off. host::SettingsError, naming the variable, for an issuer that
// is not valid_issuer.
AdminConfig from_env(const std::filesystem::path& path, const EnvLookup& env = process_environment());

}  // namespace fragtide::mirvo_admin

namespace fragtide::mirvo_admin {

// The admin data folder: MIRVO_ADMIN_DATA_DIR when set and not empty (a leading ~ is the home
// folder; made absolute), else LOCALAPPDATA (or ~/.local/share) / "MIRVO ADMIN" / "data".
std::filesystem::path data_directory(const EnvLookup& env = process_environment());
inline constexpr std::string_view kStoreFile = "admin-demo.sqlite3";

}  // namespace fragtide::mirvo_admin
