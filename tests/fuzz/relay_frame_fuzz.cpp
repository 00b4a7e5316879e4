// Fuzz target for relay frames: each input is one text frame from the TikFinity relay, handed to
// the receiver's frame handling and, for a like, follow or gift, on to the decision the service
// makes for a received event (strict, as for every receiver). Beyond "no crash": the receiver's
// counters move as one frame allows, only JSON within the nesting limit is counted as received,
// and every decision holds the event properties (event_oracle.hpp), a redelivery included.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "event_oracle.hpp"
#include "fuzz_support.hpp"
#include "receivers/tikfinity.hpp"

namespace {

using namespace fragtide;

const receivers::Selection kSelected{7, true, 1, ""};
std::string_view current_frame;

// The service's side of a received event, without a store: the strict decision, checked.
struct DecidingSink : receivers::EventSink {
  std::optional<receivers::Selection> selection() override { return kSelected; }
  std::vector<receivers::ApplyOutcome> apply(const receivers::Selection&,
                                             std::span<const receivers::IncomingEvent> events) override {
    std::vector<receivers::ApplyOutcome> outcomes;
    for (const receivers::IncomingEvent& incoming : events) {
      const service::LiveEvent event = service::read_event(incoming, true, "tikfinity");
      if (auto reason = service::refusal_before_store(event))
        outcomes.push_back({service::not_applied(*reason), nullptr});
      else
        outcomes.push_back({fuzz::check_decision(event, fuzz::fuzz_state(current_frame), fuzz::fuzz_rules()), nullptr});
    }
    return outcomes;
  }
};

std::int64_t counter(const Json& status, const char* name) { return status[name].get<std::int64_t>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The relay's socket takes frames up to this size; larger ones never reach the parser.
  static const std::size_t kMaxFrame = receivers::tikfinity_ws_options().max_message;
  if (size > kMaxFrame) return 0;
  // The receiver logs every rejected frame; the lines would cost more than the frames.
  static const bool quiet = (std::cerr.rdbuf(nullptr), true);
  (void)quiet;
  // Built once; its worker thread is never started: frames go straight to `handle`.
  static DecidingSink sink;
  static receivers::TikFinityReceiver receiver(sink);

  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  current_frame = raw;
  const Json before = receiver.snapshot();
  receiver.handle(raw, kSelected);
  const Json after = receiver.snapshot();

  const auto received = counter(after, "received") - counter(before, "received");
  const auto applied = counter(after, "applied") - counter(before, "applied");
  const auto rejected = counter(after, "rejected") - counter(before, "rejected");
  fuzz::require(received >= 0 && received <= 1 && applied >= 0 && applied <= received &&
                    rejected >= 0 && rejected <= 1,
                "one frame counts at most once in each counter, applied only when received");
  fuzz::require(received == 0 || fuzz::json_nesting(raw) <= kMaxJsonDepth,
                "a frame nested deeper than the limit is never received");
  if (rejected == 1) {
    fuzz::require(after["state"] == "error" && !after["last_error"].get<std::string>().empty(),
                  "a rejected frame shows its error");
  }
  return 0;
}
