#pragma once
// The origin check of state-changing routes: a browser page of another site must not be able to
// act on the creator's behalf. Requests without an Origin header (tools, same-origin GETs) pass.
#include "web/request.hpp"

namespace fragtide::web {

// True when the request has no Origin header (or an empty one), or when its Origin is http or
// https (without case) naming this request's own host and port (Request::host()): both are parsed
// and compared as host (without case) and port number, never as text prefixes.
bool same_origin(const Request& request);
// Throws Refusal 403 "この送信元からは操作できません" unless same_origin(request).
void protect_origin(const Request& request);

}  // namespace fragtide::web
