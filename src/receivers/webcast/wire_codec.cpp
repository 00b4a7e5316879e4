/*
 * Builds the client's outgoing push frames and turns incoming bytes into room messages. Outgoing
 * messages are serialized and wrapped by frame_bytes(); incoming ones pass decode_frame(), which
 * inflates and parses the payload, and then decode_messages(). The second step stands apart
 * because the signing service's first result goes through it without a frame. A broken frame
 * throws FrameError, while a broken message inside a good frame is only counted.
 */
#include "receivers/webcast/wire_codec.hpp"

#include <google/protobuf/stubs/logging.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "common/log.hpp"

namespace fragtide::webcast {

namespace {

std::string frame_bytes(const std::string& type, const std::string& payload, std::int64_t log_id = 0) {
  wire::PushFrame frame;
  frame.set_payload_encoding("pb");
  frame.set_payload_type(type);
  frame.set_payload(payload);
  // Zero means no log id, and the field is left unset; of the builders here only ack_frame()
  // passes one.
  if (log_id != 0) frame.set_log_id(log_id);
  return frame.SerializeAsString();
}

// Tests the two gzip magic bytes and the deflate method byte; the size test keeps the indexing in
// range.
bool is_gzip(std::string_view data) {
  return data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0x1f &&
         static_cast<unsigned char>(data[1]) == 0x8b && static_cast<unsigned char>(data[2]) == 0x08;
}

receivers::LiveUser to_user(const wire::User& user) {
  return receivers::LiveUser{user.id(), user.nickname(), user.display_id()};
}

std::int64_t message_id(const wire::Common& common, const wire::MessageEnvelope& envelope) {
  // A protobuf number that was not sent reads as 0, so the envelope's id stands in for it.
  return common.msg_id() != 0 ? common.msg_id() : envelope.msg_id();
}

// Follow or share, from the display text's key first (the reliable signal), else the action.
std::optional<MessageKind> social_kind(const wire::SocialMessage& social) {
  const std::string& key = social.common().display_text().key();
  if (key.find("follow") != std::string::npos) return MessageKind::follow;
  if (key.find("share") != std::string::npos) return MessageKind::share;
  // The action counts only when there is no key: an unknown key with action 1 is not a follow. A
  // key holding both words is a follow, as that is tested first.
  if (key.empty() && social.action() == 1) return MessageKind::follow;
  if (key.empty() && social.action() == 3) return MessageKind::share;
  return std::nullopt;
}

template <class Message>
bool parse(Message& message, const std::string& bytes) {
  return message.ParseFromString(bytes);
}

}  // namespace

void quiet_wire_library_log() {
  static std::once_flag once;
  // The log handler is global to the process, so it is installed once however often this is
  // called.
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
          // Lower levels are dropped because parse failures already reach the callers here as
          // return values.
          if (level == google::protobuf::LOGLEVEL_FATAL) log::error("protobuf", message);
        });
  });
}

std::string enter_room_frame(std::int64_t room_id, std::int64_t enter_unique_id) {
  wire::EnterRoomMessage enter;
  enter.set_room_id(room_id);
  // The same live_id and identity as in the fixed WebSocket URL parameters.
  enter.set_live_id(12);
  enter.set_identity("audience");
  enter.set_filter_welcome_msg("0");
  enter.set_enter_unique_id(enter_unique_id);
  return frame_bytes("im_enter_room", enter.SerializeAsString());
}

std::string heartbeat_frame(std::uint64_t room_id, std::uint64_t sequence) {
  wire::HeartbeatMessage heartbeat;
  heartbeat.set_room_id(room_id);
  heartbeat.set_send_packet_seq_id(sequence);
  return frame_bytes("hb", heartbeat.SerializeAsString());
}

// The payload is the server's internal_ext text as received, not a serialized message; the log id
// names the frame being acknowledged.
std::string ack_frame(std::int64_t log_id, const std::string& internal_ext) {
  return frame_bytes("ack", internal_ext, log_id);
}

std::string gunzip(std::string_view data, std::size_t max_size) {
  z_stream stream{};
  // 15 is the largest window and 16 more makes zlib accept only the gzip wrapper. From here on
  // every exit must call inflateEnd(), since z_stream frees nothing by itself.
  if (inflateInit2(&stream, 15 + 16) != Z_OK) throw FrameError("inflate init failed");
  std::string out;
  char buffer[16384];
  // The cast only satisfies zlib's interface; inflate() does not write to its input.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    // Empty input ends here as well: inflate() can make no progress and returns Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&stream);
      throw FrameError("payload is not valid gzip");
    }
    out.append(buffer, sizeof buffer - stream.avail_out);
    // Checked after every chunk, so a small payload that expands enormously is stopped at most
    // 16384 bytes past the limit.
    if (out.size() > max_size) {
      inflateEnd(&stream);
      throw FrameError("inflated payload too large");
    }
    // Input used up with room left in the buffer means the end marker never came. With a full
    // buffer more output may be pending, so the loop goes on.
    if (rc == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
      inflateEnd(&stream);
      throw FrameError("gzip payload is truncated");
    }
  }
  inflateEnd(&stream);
  return out;
}

InboundFrame decode_frame(std::string_view bytes, std::size_t max_inflated) {
  wire::PushFrame frame;
  if (!frame.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) throw FrameError("frame does not decode");
  InboundFrame inbound;
  inbound.type = frame.payload_type();
  inbound.log_id = frame.log_id();
  // Other types return with has_result false, and their payload is neither inflated nor parsed.
  if (inbound.type != "msg") return inbound;

  // Either sign is enough: gzip bytes without the header are inflated too, while the header on
  // other data makes gunzip() throw.
  bool compressed = is_gzip(frame.payload());
  for (const auto& header : frame.headers()) {
    if (header.key() == "compress_type" && header.value() == "gzip") compressed = true;
  }
  // Gives plain payloads the same limit that gunzip() enforces on compressed ones.
  if (!compressed && frame.payload().size() > max_inflated) throw FrameError("payload too large");
  const std::string payload = compressed ? gunzip(frame.payload(), max_inflated) : frame.payload();
  if (!inbound.result.ParseFromString(payload)) throw FrameError("fetch result does not decode");
  // Set only after a full parse, so callers may use `result` whenever this is true.
  inbound.has_result = true;
  return inbound;
}

DecodedMessages decode_messages(const wire::FetchResult& result) {
  DecodedMessages out;
  // Keeps the server's order. A good gift, an undecodable like and an unknown method give one
  // message and malformed = 1.
  for (const auto& envelope : result.messages()) {
    const std::string& method = envelope.method();
    RoomMessage message;
    message.is_history = envelope.is_history();
    receivers::LiveEvent& event = message.event;
    if (method == "WebcastGiftMessage") {
      wire::GiftMessage gift;
      if (!parse(gift, envelope.payload())) { ++out.malformed; continue; }
      message.kind = MessageKind::gift;
      event.msg_id = message_id(gift.common(), envelope);
      event.user = to_user(gift.user());
      event.gift_id = gift.gift_id();
      event.repeat_count = gift.repeat_count();
      event.repeat_end = gift.repeat_end();
      event.group_id = gift.group_id();
      // An absent submessage would read as a user full of defaults, so the event's field is set
      // only when one was sent.
      if (gift.has_to_user()) event.to_user = to_user(gift.to_user());
      if (gift.has_gift()) event.gift = receivers::LiveGift{gift.gift().id(), gift.gift().name(), gift.gift().type()};
    } else if (method == "WebcastLikeMessage") {
      wire::LikeMessage like;
      if (!parse(like, envelope.payload())) { ++out.malformed; continue; }
      message.kind = MessageKind::like;
      event.msg_id = message_id(like.common(), envelope);
      event.user = to_user(like.user());
      event.count = like.count();
      event.total = like.total();
    } else if (method == "WebcastSocialMessage") {
      wire::SocialMessage social;
      if (!parse(social, envelope.payload())) { ++out.malformed; continue; }
      const auto kind = social_kind(social);
      // Other social actions are valid messages without use here, so they don't count as
      // malformed.
      if (!kind) continue;
      message.kind = *kind;
      event.msg_id = message_id(social.common(), envelope);
      event.user = to_user(social.user());
    } else if (method == "WebcastControlMessage") {
      wire::ControlMessage control;
      if (!parse(control, envelope.payload())) { ++out.malformed; continue; }
      message.kind = MessageKind::control;
      // Only the raw action is kept; dispatch() gives it meaning, and the event stays at its
      // defaults.
      message.control_action = control.action();
    } else if (method == "WebcastRoomUserSeqMessage") {
      wire::RoomUserSeqMessage seq;
      if (!parse(seq, envelope.payload())) { ++out.malformed; continue; }
      message.kind = MessageKind::room_users;
      message.viewers = seq.total();
    } else {
      continue;
    }
    out.messages.push_back(std::move(message));
  }
  return out;
}

}  // namespace fragtide::webcast
