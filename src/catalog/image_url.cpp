/*
 * Decides which picture URLs may be fetched and derives file keys and preview paths. Both sources
 * of the host list give lower-case suffixes, and image_url_allowed() lowers the host before
 * comparing, so letter case does not matter there. Keys are taken from the URL text unchanged, so
 * two spellings of one URL get two keys.
 */
#include "catalog/image_url.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace fragtide::catalog {

namespace {

constexpr std::size_t kMaxUrlLength = 4096;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const ImageHosts& default_image_hosts() {
  static const ImageHosts hosts = {".tiktokcdn.com",  ".tiktokcdn-us.com", ".tiktokcdn-eu.com",
                                   ".ibyteimg.com",   ".byteimg.com",      ".tiktokv.com"};
  return hosts;
}

ImageHosts image_hosts_from_environment(const EnvLookup& env) {
  const auto value = env ? env("FRAGTIDE_GIFT_IMAGE_HOSTS") : std::nullopt;
  if (!value) return default_image_hosts();
  ImageHosts hosts;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    // The list " .A.test, b.test, ." yields just ".a.test": the second entry has no leading dot
    // and the third is the dot alone.
    const std::string entry = ascii_lower(trim_ascii(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    // A bare "." would let every host through.
    if (entry.size() > 1 && entry.front() == '.') hosts.push_back(entry);
  }
  return hosts.empty() ? default_image_hosts() : hosts;
}

bool image_value_allowed(const Json& value, const ImageHosts& hosts) {
  return value.is_string() && image_url_allowed(value.get_ref<const std::string&>(), hosts);
}

bool image_url_allowed(std::string_view url, const ImageHosts& hosts) {
  // A UTF-8 character takes at most 4 bytes, so text over 16384 bytes is refused without counting
  // its characters.
  if (url.size() > 4 * kMaxUrlLength || text::length(url) > kMaxUrlLength) return false;
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  const auto& u = *parsed;
  if (ascii_lower(u.scheme()) != "https" || u.has_userinfo()) return false;
  if (u.has_port() && u.port() != "443") {
    // "0443" is still port 443; anything unparsable or different is refused.
    const std::string_view port = u.port();
    // At most five digits reach std::stoi, so it can neither overflow nor throw. A colon with
    // nothing after it gives an empty port and is refused.
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(port)) != 443) {
      return false;
    }
  }
  // IPv4 and IPv6 literals stop here; the suffix rule is meant for names.
  if (u.host_type() != boost::urls::host_type::name) return false;
  const std::string host = ascii_lower(u.encoded_host());
  return std::any_of(hosts.begin(), hosts.end(), [&host](const std::string& suffix) {
    // For ".tiktokcdn.com", "p16.tiktokcdn.com" passes, while "tiktokcdn.com" is too short and
    // "my-tiktokcdn.com" lacks the dot.
    return host.size() > suffix.size() && host.ends_with(suffix);
  });
}

std::string image_key(std::string_view url) { return crypto::sha256_hex(url); }

bool is_image_key(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string preview_path(std::string_view key, std::string_view version) {
  std::string path = "/gift-image/" + std::string(key);
  // The version changes with the picture's bytes, so a browser's stored copy of the older picture
  // is not reused.
  if (!version.empty()) path += "?v=" + std::string(version);
  return path;
}

}  // namespace fragtide::catalog
