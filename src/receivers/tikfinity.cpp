#include "receivers/tikfinity.hpp"

#include <chrono>
#include <cmath>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "receivers/relay_event.hpp"

namespace fragtide::receivers {
namespace {

constexpr std::string_view kLogger = "tikfinity";
constexpr auto kStopTimeout = std::chrono::seconds(5);

const std::string kNotAnObject = "イベントはJSONオブジェクトである必要があります";
const std::string kBadData = "イベントのdataが不正です";
const std::string kUncountable = "識別ID・個数・ギフト種別を確認できないため集計しませんでした";
const std::string kStoreRetry = "イベントを保存できません。再試行します。";
// A frame the store could not take is offered again after this wait, growing to the cap.
constexpr auto kStoreRetryFirst = std::chrono::milliseconds(100);
constexpr auto kStoreRetryCap = std::chrono::seconds(2);
// Frames already waiting that go to the store in one transaction, at most.
constexpr std::size_t kBatchMax = 64;

// A frame this receiver refuses; its message is shown to the creator as it stands.
class FrameRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wait in whole seconds is shown as an integer (1, 2, 4 ...), else with its fraction.
Json seconds_value(double seconds) {
  if (seconds == std::floor(seconds)) return static_cast<std::int64_t>(seconds);
  return seconds;
}

}  // namespace

double tikfinity_backoff(int failures, double retry_base, double retry_max) {
  return backoff_delay(failures, retry_base, retry_max, 8);
}

net::WsOptions tikfinity_ws_options() {
  net::WsOptions options;
  options.open_timeout = std::chrono::seconds(2);
  options.close_timeout = std::chrono::seconds(1);
  options.ping_interval = std::chrono::seconds(20);
  options.pong_timeout = std::chrono::seconds(20);
  options.max_message = 1048576;
  options.max_queue = 64;
  return options;
}

TikFinityReceiver::TikFinityReceiver(EventSink& sink, TikFinityOptions options)
    : ReceiverWorker(sink,
                     ReceiverWorkerOptions{"mirvo-tikfinity", kStopTimeout, "TikFinity receiver did not stop",
                                           Json{{"state", "disconnected"},
                                                {"last_error", ""},
                                                {"retry_in", 0},
                                                {"received", 0},
                                                {"applied", 0},
                                                {"rejected", 0}}}),
      options_(std::move(options)) {
  if (!options_.connector) options_.connector = &net::WsConnection::connect;
}

TikFinityReceiver::~TikFinityReceiver() { shutdown(); }

void TikFinityReceiver::interrupt() {
  wake_.set();
  if (auto socket = socket_.get()) socket->interrupt();
}

TikFinityReceiver::Held TikFinityReceiver::selection_held(const Selection& selection) {
  try {
    return is_current(selection) ? Held::yes : Held::no;
  } catch (...) {
    show_unreadable();
    return Held::unknown;
  }
}

void TikFinityReceiver::run() {
  int failures = 0;
  while (!stopping()) {
    const auto round = begin_round(failures);
    if (round.failure) {
      log::error(kLogger, "Cannot read receiver settings: " + failure_type_name(round.failure));
      wait_for_stop(kSettingsRetry);
      continue;
    }
    if (!round.selection) {
      wake_.wait_for(kIdlePoll);
      wake_.clear();
      continue;
    }

    const Selection& selection = *round.selection;
    wake_.clear();
    std::shared_ptr<net::WsConnection> socket;
    std::exception_ptr failure;
    try {
      socket = options_.connector(options_.url, tikfinity_ws_options());
      socket_.set(socket);
      update({{"state", ReceiverStatus::connected}, {"last_error", ""}});
      receive_loop(*socket, selection, failures);
      socket->close();
    } catch (...) {
      failure = std::current_exception();
    }
    socket_.reset();
    socket.reset();

    // A failure caused by stopping or by a new selection is not counted: the loop simply goes on.
    if (failure && !stopping() && selection_held(selection) != Held::no) {
      ++failures;
      const double delay = tikfinity_backoff(failures, options_.retry_base, options_.retry_max);
      const std::string type = failure_type_name(failure);
      log::warning(kLogger, "TikFinity disconnected: " + type);
      update({{"state", ReceiverStatus::reconnecting},
              {"retry_in", seconds_value(delay)},
              {"last_error", "TikFinityへの接続が切れました（" + type + "）"}});
      // The wake flag is not cleared here: a `changed` just before the wait ends it at once.
      wake_.wait_for(std::chrono::duration<double>(delay));
    }
  }
}

void TikFinityReceiver::receive_loop(net::WsConnection& socket, const Selection& selection, int& failures) {
  bool unreadable = false;
  while (!stopping()) {
    const Held held = selection_held(selection);
    if (held == Held::no) return;
    if (held == Held::unknown) {
      // The settings cannot be read just now (the store is busy or out of descriptors): the
      // socket and the frames it holds stay, and reading resumes once they can be read.
      unreadable = true;
      wait_for_stop(kSettingsRetry);
      continue;
    }
    if (std::exchange(unreadable, false)) update({{"state", ReceiverStatus::connected}, {"last_error", ""}});
    auto message = socket.receive(kIdlePoll);
    if (!message) continue;
    failures = 0;
    // Frames already waiting go to the store together, in one transaction.
    std::vector<std::string> frames;
    frames.push_back(std::move(*message));
    std::exception_ptr ended;
    try {
      while (frames.size() < kBatchMax) {
        auto more = socket.receive(std::chrono::milliseconds(0));
        if (!more) break;
        frames.push_back(std::move(*more));
      }
    } catch (...) {
      ended = std::current_exception();  // the frames read before the end are still handled
    }
    handle_batch(frames, selection);
    if (ended) std::rethrow_exception(ended);
  }
}

std::optional<IncomingEvent> TikFinityReceiver::read_frame(std::string_view raw) {
  const Json frame = parse_json_or_throw(raw);
  if (!frame.is_object()) throw FrameRejected(kNotAnObject);
  const auto event = frame.find("event");
  if (event == frame.end() || !event->is_string()) return std::nullopt;
  const std::string& kind = event->get_ref<const std::string&>();
  if (!event_kind(kind)) return std::nullopt;  // chat, joins, shares ...: not ours, silently ignored
  const auto data = frame.find("data");
  if (data == frame.end() || !data->is_object()) throw FrameRejected(kBadData);
  return read_relay_event(kind, *data);
}

void TikFinityReceiver::finish(const Json& result) {
  if (truthy(member(result, "applied"))) count("applied");
  const Json& reason = member(result, "reason");
  if (reason == "unidentifiable" || reason == "invalid payload") throw FrameRejected(kUncountable);
  update({{"state", ReceiverStatus::connected}, {"last_error", ""}});
}

void TikFinityReceiver::handle(std::string_view raw, const Selection& selection) {
  const std::string frame(raw);
  handle_batch(std::span(&frame, 1), selection);
}

void TikFinityReceiver::handle_batch(std::span<const std::string> frames, const Selection& selection) {
  // Read every frame first; then apply the events together; then report each frame in order,
  // exactly as one by one.
  std::vector<std::exception_ptr> unreadable(frames.size());
  std::vector<std::optional<std::size_t>> event_of(frames.size());
  std::vector<IncomingEvent> events;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    try {
      if (auto event = read_frame(frames[i])) {
        event_of[i] = events.size();
        events.push_back(std::move(*event));
      }
    } catch (...) {
      unreadable[i] = std::current_exception();
    }
  }
  std::vector<ApplyOutcome> outcomes;
  if (!events.empty()) {
    auto applied = apply_kept(selection, events);
    if (!applied) return;  // stopping: nothing more is taken in
    outcomes = std::move(*applied);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (unreadable[i]) {
      reject(unreadable[i]);
      continue;
    }
    if (!event_of[i]) continue;
    count("received");
    const ApplyOutcome& outcome = outcomes.at(*event_of[i]);
    try {
      if (outcome.failure) std::rethrow_exception(outcome.failure);
      finish(outcome.result);
    } catch (...) {
      reject(std::current_exception());
    }
  }
}

std::optional<std::vector<ApplyOutcome>> TikFinityReceiver::apply_kept(const Selection& selection,
                                                                        std::span<const IncomingEvent> events) {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStoreRetryFirst);
  for (;;) {
    try {
      auto outcomes = sink().apply(selection, events);
      if (outcomes.size() != events.size()) throw std::logic_error("one outcome per event expected");
      return outcomes;
    } catch (const LocalStoreFailure& failure) {
      // The frames are sound and the relay does not send them again: keep them and try again,
      // in order (nothing more is read meanwhile), until the store takes them or the receiver
      // stops.
      log::warning(kLogger, std::string("Store unavailable, frames kept: ") + failure.what());
      update({{"state", ReceiverStatus::error}, {"last_error", kStoreRetry}});
      if (wait_for_stop(wait)) return std::nullopt;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kStoreRetryCap);
    } catch (...) {
      // Any other failure of the whole call is each event's failure: they are counted as refused
      // and the connection goes on.
      return std::vector<ApplyOutcome>(events.size(), ApplyOutcome{Json(), std::current_exception()});
    }
  }
}

void TikFinityReceiver::reject(const std::exception_ptr& failure) {
  log::warning(kLogger, "TikFinity frame rejected: " + failure_type_name(failure));
  count("rejected", {{"state", ReceiverStatus::error}, {"last_error", text::cut(failure_message(failure), 200)}});
}

}  // namespace fragtide::receivers
