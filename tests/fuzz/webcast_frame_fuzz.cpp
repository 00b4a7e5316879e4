// Fuzz target for everything the webcast client reads from TikTok: push frames (gzip included)
// with the room messages inside them, the live page's embedded state and the room API's answer.
// Any input must end in a result or in the reader's own error, never in a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "receivers/live_client.hpp"
#include "receivers/webcast/room_lookup.hpp"
#include "receivers/webcast/wire_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fragtide;
  static const bool quiet = (webcast::quiet_wire_library_log(), true);
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto frame = webcast::decode_frame(bytes, 1 << 20);
    if (frame.has_result) webcast::decode_messages(frame.result);
  } catch (const webcast::FrameError&) {
  }
  webcast::parse_live_page(bytes);
  try {
    webcast::parse_room_api(bytes);
  } catch (const receivers::LiveClientError&) {
  }
  return 0;
}
