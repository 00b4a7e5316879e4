#pragma once
// Encoding and decoding of the push channel's frames and of the room messages inside them.
// Pure functions over bytes: the client and the tests (and fuzzing) use them alike. Decoding
// never trusts the peer: sizes are bounded, and bad bytes raise FrameError, which the client
// counts and skips.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "receivers/live_client.hpp"
#include "webcast.pb.h"

namespace fragtide::webcast {

class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Lets only fatal records of the protobuf library through (to our log): a room message that
// does not decode is already counted, and TikTok's data must not fill the log. Call at start-up,
// before any decoding runs (the library's log hook is not thread-safe); later calls do nothing.
void quiet_wire_library_log();

// Frames the client sends.
std::string enter_room_frame(std::int64_t room_id, std::int64_t enter_unique_id);
std::string heartbeat_frame(std::uint64_t room_id, std::uint64_t sequence);
std::string ack_frame(std::int64_t log_id, const std::string& internal_ext);

// One frame from the server. For a "msg" frame `result` holds the decoded fetch result.
struct InboundFrame {
  std::string type;  // msg, hb, im_enter_room_resp, ...
  std::int64_t log_id = 0;
  bool has_result = false;
  wire::FetchResult result;
};

// Decodes a frame, inflating a gzip payload (by header or by its magic bytes) up to
// `max_inflated` bytes. Throws FrameError.
InboundFrame decode_frame(std::string_view bytes, std::size_t max_inflated);

// Inflates gzip data, failing beyond `max_size` bytes. Throws FrameError.
std::string gunzip(std::string_view data, std::size_t max_size);

// A room message the client acts on.
enum class MessageKind { gift, like, follow, share, control, room_users };

struct RoomMessage {
  MessageKind kind = MessageKind::gift;
  receivers::LiveEvent event;  // gift, like, follow, share
  int control_action = 0;      // control: 1 paused, 2 unpaused, 3 ended, 4 ended by the platform
  std::int64_t viewers = 0;    // room_users: current viewers
  bool is_history = false;
};

struct DecodedMessages {
  std::vector<RoomMessage> messages;
  int malformed = 0;  // known messages whose payload did not decode
};

// Decodes the messages of a fetch result in order; methods the receiver has no use for are
// skipped.
DecodedMessages decode_messages(const wire::FetchResult& result);

}  // namespace fragtide::webcast
