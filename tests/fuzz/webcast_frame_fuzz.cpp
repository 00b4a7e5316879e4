// Fuzz target for everything the webcast client reads from TikTok: push frames (gzip included)
// with the room messages inside them, the live page's embedded state and the room API's answer.
// Any input must end in a result or in the reader's own error, never in a crash. Every gift, like
// and follow decoded goes on as the direct receiver takes it: read into an IncomingEvent exactly
// as the relay reads the same message, and, when well formed, through the strict decision, whose
// event properties hold (event_oracle.hpp).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "../fakes/relay_form.hpp"
#include "event_oracle.hpp"
#include "fuzz_support.hpp"
#include "receivers/direct_event.hpp"
#include "receivers/live_client.hpp"
#include "receivers/relay_event.hpp"
#include "receivers/webcast/room_lookup.hpp"
#include "receivers/webcast/wire_codec.hpp"

namespace {

using namespace fragtide;

// The catalog a gift is completed from: the Rose (streakable) and nothing else.
struct RoseCatalog : receivers::EventSink {
  std::optional<receivers::Selection> selection() override { return std::nullopt; }
  std::vector<receivers::ApplyOutcome> apply(const receivers::Selection&,
                                             std::span<const receivers::IncomingEvent>) override {
    return {};
  }
  std::optional<Json> find_gift(const std::string& gift_id) override {
    if (gift_id == "5655") return Json{{"id", "5655"}, {"name", "Rose"}, {"type", 1}};
    return std::nullopt;
  }
};

std::optional<receivers::EventKind> event_kind_of(webcast::MessageKind kind) {
  switch (kind) {
    case webcast::MessageKind::gift: return receivers::EventKind::gift;
    case webcast::MessageKind::like: return receivers::EventKind::like;
    case webcast::MessageKind::follow: return receivers::EventKind::follow;
    default: return std::nullopt;
  }
}

void take_in(const webcast::RoomMessage& message, std::string_view input) {
  const auto kind = event_kind_of(message.kind);
  if (!kind) return;
  static RoseCatalog catalog;
  const std::string room = "7123456789";
  receivers::IncomingEvent direct = receivers::direct_event(*kind, message.event, room, catalog);

  auto relayed = receivers::read_relay_event(receivers::event_kind_name(*kind),
                                             fakes::relay_form(*kind, message.event, room, direct.catalog_entry));
  fuzz::require(relayed.has_value(), "a live event kind is read by the relay too");
  relayed->catalog_looked_up = direct.catalog_looked_up;
  relayed->catalog_entry = direct.catalog_entry;
  fuzz::require(*relayed == direct, "a message reads the same whichever receiver takes it in");

  const service::LiveEvent event = service::read_event(std::move(direct), true, "tiktoklive");
  if (service::refusal_before_store(event)) return;
  fuzz::check_decision(event, fuzz::fuzz_state(input), fuzz::fuzz_rules());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = (webcast::quiet_wire_library_log(), true);
  (void)quiet;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const auto frame = webcast::decode_frame(bytes, 1 << 20);
    if (frame.has_result) {
      for (const auto& message : webcast::decode_messages(frame.result).messages) take_in(message, bytes);
    }
  } catch (const webcast::FrameError&) {
  }
  webcast::parse_live_page(bytes);
  try {
    webcast::parse_room_api(bytes);
  } catch (const receivers::LiveClientError&) {
  }
  return 0;
}
