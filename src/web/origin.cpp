#include "web/origin.hpp"

#include <optional>
#include <string>

#include <boost/url/parse.hpp>

#include "web/ascii.hpp"

namespace fragtide::web {
namespace {

// A network location as compared: the host without case and the port as a number, the scheme's
// default when none is written.
struct Place {
  std::string host;
  std::uint16_t port = 0;
};

template <class Url>
std::optional<Place> place_of(const Url& url, std::uint16_t default_port) {
  if (url.has_userinfo()) return std::nullopt;
  Place place{std::string(url.encoded_host()), default_port};
  if (place.host.empty()) return std::nullopt;
  if (url.has_port()) {
    if (url.port().empty()) return std::nullopt;
    place.port = url.port_number();
    // port_number() is 0 when the written port does not fit 16 bits.
    if (place.port == 0 && url.port() != "0") return std::nullopt;
  }
  return place;
}

}  // namespace

bool same_origin(const Request& request) {
  auto origin = request.header("Origin");
  if (!origin || origin->empty()) return true;
  // "null" (sandboxed frames, file pages) and anything else that is not an absolute URI fail.
  auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) return false;
  const auto scheme = parsed->scheme_id();  // compared without case
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return false;
  if (!parsed->has_authority() || !(parsed->path().empty() || parsed->path() == "/") ||
      parsed->has_query() || parsed->has_fragment())
    return false;
  const auto from = place_of(*parsed, scheme == boost::urls::scheme::https ? 443 : 80);

  const std::string host = request.host();  // the view below refers to it
  auto own = boost::urls::parse_authority(host);
  if (!own) return false;
  const auto to = place_of(*own, request.secure ? 443 : 80);
  return from && to && from->port == to->port && iequals(from->host, to->host);
}

void protect_origin(const Request& request) {
  if (!same_origin(request)) throw Refusal(403, "この送信元からは操作できません");
}

}  // namespace fragtide::web
