#pragma once
// Limits of the server's WebSocket sessions (web/ws_session.hpp), part of the server options.
#include <chrono>

namespace fragtide::web {

struct WsSessionSettings {
  std::chrono::milliseconds handshake_timeout{5000};  // the opening and the closing handshake
  std::chrono::milliseconds idle_timeout{60000};      // a silent peer is pinged, then dropped
  std::chrono::milliseconds refusal_timeout{5000};    // writing an HTTP refusal of an upgrade
};

}  // namespace fragtide::web
