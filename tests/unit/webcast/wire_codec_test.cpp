// Frames and room messages: what the client sends byte for byte, and how it reads what TikTok
// pushes, including payloads it must skip without failing.
#include <gtest/gtest.h>

#include "fakes/fake_tiktok.hpp"
#include "receivers/webcast/wire_codec.hpp"

namespace fragtide::webcast {
namespace {

// Each byte gives two digits, high half first: 0x3a becomes "3a". The unsigned loop variable
// matters, as a signed char from 0x80 up could be negative and index before the digits.
std::string to_hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Wraps a serialized message under its method name, which tells the decoder how to read the
// payload. The id may stay 0 when the payload carries its own.
wire::MessageEnvelope envelope(const std::string& method, const std::string& payload, std::int64_t msg_id = 0) {
  wire::MessageEnvelope e;
  e.set_method(method);
  e.set_payload(payload);
  e.set_msg_id(msg_id);
  return e;
}

// Compression and its header are separate switches, so a frame can hold gzip data without
// announcing it.
std::string msg_frame(const wire::FetchResult& result, bool compress, bool header) {
  wire::PushFrame frame;
  frame.set_payload_type("msg");
  frame.set_log_id(77);
  frame.set_payload(compress ? fakes::gzip(result.SerializeAsString()) : result.SerializeAsString());
  if (header) {
    auto* h = frame.add_headers();
    h->set_key("compress_type");
    h->set_value("gzip");
  }
  return frame.SerializeAsString();
}

TEST(WireCodec, OutgoingFramesMatchTheProtocol) {
  // A heartbeat for room 0, sequence 0 is the bare frame TikTok knows: payload_encoding "pb",
  // payload_type "hb" and an empty payload.
  EXPECT_EQ(to_hex(heartbeat_frame(0, 0)), "32027062" "3a026862");

  // Read back through the parser instead of compared as bytes. Only the room id and the unique id
  // come from the call; the other values are fixed by the client.
  wire::PushFrame enter;
  ASSERT_TRUE(enter.ParseFromString(enter_room_frame(7001, 99)));
  EXPECT_EQ(enter.payload_type(), "im_enter_room");
  wire::EnterRoomMessage body;
  ASSERT_TRUE(body.ParseFromString(enter.payload()));
  EXPECT_EQ(body.room_id(), 7001);
  EXPECT_EQ(body.live_id(), 12);
  EXPECT_EQ(body.identity(), "audience");
  EXPECT_EQ(body.filter_welcome_msg(), "0");
  EXPECT_EQ(body.enter_unique_id(), 99);

  wire::PushFrame ack;
  ASSERT_TRUE(ack.ParseFromString(ack_frame(123456789, "{\"seq_id\":5}")));
  EXPECT_EQ(ack.payload_type(), "ack");
  EXPECT_EQ(ack.log_id(), 123456789);
  EXPECT_EQ(ack.payload(), "{\"seq_id\":5}");
}

TEST(WireCodec, MsgFramesDecodeWhetherGzipIsAnnouncedSniffedOrAbsent) {
  wire::FetchResult result;
  result.set_cursor("c1");
  result.set_need_ack(true);
  result.set_internal_ext("ext");
  *result.add_messages() = envelope("WebcastLikeMessage", "");
  // In order: gzip with its header, gzip without it, and plain bytes. The limit of 1 << 20 is far
  // above the size of this small result.
  for (auto [compress, header] : {std::pair{true, true}, {true, false}, {false, false}}) {
    const InboundFrame frame = decode_frame(msg_frame(result, compress, header), 1 << 20);
    EXPECT_TRUE(frame.has_result);
    EXPECT_EQ(frame.log_id, 77);
    EXPECT_EQ(frame.result.cursor(), "c1");
    EXPECT_TRUE(frame.result.need_ack());
    EXPECT_EQ(frame.result.messages_size(), 1);
  }
}

TEST(WireCodec, BadBytesAreFrameErrors) {
  wire::FetchResult big;
  // 100000 equal letters compress to very little, so the frame itself is small and only its
  // inflated size breaks the limit of 50000 used below.
  big.set_internal_ext(std::string(100000, 'x'));
  std::string truncated = fakes::gzip(big.SerializeAsString());
  // The first half keeps the gzip header, so the data is still recognised as gzip and the fault
  // shows only while inflating.
  truncated.resize(truncated.size() / 2);
  wire::PushFrame cut;
  // The type has to be "msg", since other frames are not decoded and would not throw.
  cut.set_payload_type("msg");
  cut.set_payload(truncated);

  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not protobuf", std::string("\xff\xff\xff\xff\xff", 5)},
      {"bad gzip", [] {
         wire::PushFrame f;
         f.set_payload_type("msg");
         // Starts with gzip's two magic bytes and its deflate method, so it is taken for gzip and
         // then fails to inflate. The explicit length counts the 3 bytes and the 7 letters.
         f.set_payload(std::string("\x1f\x8b\x08garbage", 10));
         return f.SerializeAsString();
       }()},
      {"truncated gzip", cut.SerializeAsString()},
      {"inflates past the limit", msg_frame(big, true, true)},
  };
  for (const auto& [name, bytes] : cases) {
    EXPECT_THROW(decode_frame(bytes, 50000), FrameError) << name;
  }
  // Frames other than "msg" carry nothing to decode.
  wire::PushFrame hb;
  hb.set_payload_type("hb");
  // This byte is not a valid message, so the call would throw if the payload were decoded.
  hb.set_payload("\xff");
  EXPECT_FALSE(decode_frame(hb.SerializeAsString(), 100).has_result);
}

TEST(WireCodec, RoomMessagesBecomeEvents) {
  wire::FetchResult result;

  wire::GiftMessage gift;
  // The gift carries its id in the common part and its envelope has 0, the reverse of the like
  // below.
  gift.mutable_common()->set_msg_id(11);
  gift.set_gift_id(5655);
  gift.set_repeat_count(3);
  gift.set_repeat_end(1);
  gift.set_group_id(7);
  gift.mutable_user()->set_id(42);
  gift.mutable_user()->set_nickname("花子");
  gift.mutable_user()->set_display_id("hanako");
  gift.mutable_to_user()->set_id(55);
  gift.mutable_gift()->set_id(5655);
  gift.mutable_gift()->set_name("Rose");
  gift.mutable_gift()->set_type(1);
  *result.add_messages() = envelope("WebcastGiftMessage", gift.SerializeAsString());

  wire::LikeMessage like;
  like.set_count(1);
  like.set_total(987654);
  *result.add_messages() = envelope("WebcastLikeMessage", like.SerializeAsString(), 12);  // id from the envelope

  wire::SocialMessage follow;
  // No action is set here, so the key alone makes this a follow.
  follow.mutable_common()->mutable_display_text()->set_key("pm_main_follow_message_viewer_2");
  *result.add_messages() = envelope("WebcastSocialMessage", follow.SerializeAsString());
  wire::SocialMessage share;
  share.mutable_common()->mutable_display_text()->set_key("pm_mt_guidance_viewer_7_share");
  share.set_action(1);  // the key wins over the action
  *result.add_messages() = envelope("WebcastSocialMessage", share.SerializeAsString());

  wire::ControlMessage end;
  end.set_action(3);
  *result.add_messages() = envelope("WebcastControlMessage", end.SerializeAsString());
  wire::RoomUserSeqMessage viewers;
  viewers.set_total(321);
  *result.add_messages() = envelope("WebcastRoomUserSeqMessage", viewers.SerializeAsString());

  *result.add_messages() = envelope("WebcastChatMessage", "anything");         // unknown: skipped
  *result.add_messages() = envelope("WebcastGiftMessage", "\xff\xff\xff\xff");  // broken: counted
  wire::LikeMessage bad_text;  // text that is not UTF-8 does not decode: counted, the rest goes on
  bad_text.mutable_user()->set_nickname("\xff\xfe");
  *result.add_messages() = envelope("WebcastLikeMessage", bad_text.SerializeAsString());

  const DecodedMessages decoded = decode_messages(result);
  // Nine envelopes went in: six become messages, the unknown chat message counts nowhere, and the
  // broken gift and the bad nickname make the two malformed ones.
  EXPECT_EQ(decoded.malformed, 2);
  // Must stop the test on a mismatch, because the checks below index up to 5. The messages keep
  // the order in which they were added.
  ASSERT_EQ(decoded.messages.size(), 6u);

  const auto& g = decoded.messages[0];
  EXPECT_EQ(g.kind, MessageKind::gift);
  EXPECT_EQ(g.event.msg_id, 11);
  EXPECT_EQ(g.event.gift_id, 5655);
  EXPECT_EQ(g.event.repeat_count, 3);
  EXPECT_EQ(g.event.repeat_end, 1);
  EXPECT_EQ(g.event.group_id, 7);
  EXPECT_EQ(g.event.user.id, 42);
  EXPECT_EQ(g.event.user.nickname, "花子");
  EXPECT_EQ(g.event.user.display_id, "hanako");
  // Ends the test when the optional is empty, as the next line dereferences it.
  ASSERT_TRUE(g.event.to_user.has_value());
  EXPECT_EQ(g.event.to_user->id, 55);
  ASSERT_TRUE(g.event.gift.has_value());
  EXPECT_EQ(g.event.gift->type, 1);

  EXPECT_EQ(decoded.messages[1].kind, MessageKind::like);
  // The like has no id of its own, so this is the 12 from its envelope.
  EXPECT_EQ(decoded.messages[1].event.msg_id, 12);
  EXPECT_EQ(decoded.messages[1].event.count, 1);
  EXPECT_EQ(decoded.messages[1].event.total, 987654);
  EXPECT_EQ(decoded.messages[2].kind, MessageKind::follow);
  // Its action was 1, so this shows that the key decided the kind.
  EXPECT_EQ(decoded.messages[3].kind, MessageKind::share);
  EXPECT_EQ(decoded.messages[4].kind, MessageKind::control);
  // The decoder passes the action number on as it came; the end of the LIVE is made of it later,
  // in the client.
  EXPECT_EQ(decoded.messages[4].control_action, 3);
  EXPECT_EQ(decoded.messages[5].viewers, 321);
}

}  // namespace
}  // namespace fragtide::webcast
