#pragma once
// Which picture URLs the service will ever fetch, and the key a picture is filed under.
// A URL is fetched only from TikTok's image CDN (an allow-list of host suffixes), over HTTPS on
// the default port, without credentials; a passing URL is kept exactly as given.
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/errors.hpp"

namespace fragtide::catalog {

// Host suffixes, each beginning with a dot, so that only hosts below those domains pass.
using ImageHosts = std::vector<std::string>;

// TikTok's six image CDN domains.
const ImageHosts& default_image_hosts();

// FRAGTIDE_GIFT_IMAGE_HOSTS: comma-separated suffixes, each beginning with a dot (entries
// without one are ignored); unset or without a valid entry: the defaults.
ImageHosts image_hosts_from_environment(const EnvLookup& env);

// The picture URL check: text of at most 4096 characters, an https URL (scheme in any case)
// without user or password, port absent or 443, whose lower-case host ends with one of `hosts`.
bool image_value_allowed(const Json& value, const ImageHosts& hosts);
bool image_url_allowed(std::string_view url, const ImageHosts& hosts);

// The key of a picture URL: SHA-256 of its UTF-8 bytes, lower-case hex.
std::string image_key(std::string_view url);
// 64 lower-case hexadecimal digits.
bool is_image_key(std::string_view key);

// "/gift-image/" + key, with "?v=" + the cached picture's SHA-256 once one is cached.
std::string preview_path(std::string_view key, std::string_view version = {});

}  // namespace fragtide::catalog
