#include "web/origin.hpp"

#include <boost/url/parse.hpp>

namespace fragtide::web {

bool same_origin(const Request& request) {
  auto origin = request.header("Origin");
  if (!origin || origin->empty()) return true;
  // "null" (sandboxed frames, file pages) and anything else that is not an absolute URI fail.
  auto parsed = boost::urls::parse_uri(*origin);
  if (!parsed) return false;
  auto scheme = parsed->scheme();
  return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
         std::string(parsed->encoded_authority()) == request.host();
}

void protect_origin(const Request& request) {
  if (!same_origin(request)) throw HttpError(403, "この送信元からは操作できません");
}

}  // namespace fragtide::web
