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

bool is_forwarded_kind(const std::string& kind) {
  return kind == "like" || kind == "follow" || kind == "gift";
}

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

TikFinityReceiver::TikFinityReceiver(SettingsFn settings, ApplyFn apply, TikFinityOptions options,
                                     ApplyBatchFn apply_batch)
    : ReceiverWorker(std::move(settings),
                     ReceiverWorkerOptions{"mirvo-tikfinity", kStopTimeout, "TikFinity receiver did not stop",
                                           Json{{"state", "disconnected"},
                                                {"last_error", ""},
                                                {"retry_in", 0},
                                                {"received", 0},
                                                {"applied", 0},
                                                {"rejected", 0}}}),
      apply_(std::move(apply)),
      apply_batch_(std::move(apply_batch)),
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
    if (!apply_batch_) {
      handle(*message, selection);
      continue;
    }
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

std::optional<BatchItem> TikFinityReceiver::read_frame(std::string_view raw) {
  const Json frame = parse_json_or_throw(raw);
  if (!frame.is_object()) throw FrameRejected(kNotAnObject);
  const auto event = frame.find("event");
  if (event == frame.end() || !event->is_string()) return std::nullopt;
  std::string kind = event->get<std::string>();
  if (!is_forwarded_kind(kind)) return std::nullopt;  // chat, joins, shares ...: not ours, silently ignored
  const auto data = frame.find("data");
  if (data == frame.end() || !data->is_object()) throw FrameRejected(kBadData);
  return BatchItem{std::move(kind), *data};
}

void TikFinityReceiver::finish(const Json& result) {
  if (truthy(member(result, "applied"))) count("applied");
  const Json& reason = member(result, "reason");
  if (reason == "unidentifiable" || reason == "invalid payload") throw FrameRejected(kUncountable);
  update({{"state", ReceiverStatus::connected}, {"last_error", ""}});
}

void TikFinityReceiver::handle(std::string_view raw, const Selection& selection) {
  try {
    const auto item = read_frame(raw);
    if (!item) return;
    count("received");
    const auto applied = apply_kept(selection, item->kind, item->data);
    if (!applied) return;  // stopping: nothing more is taken in
    finish(*applied);
  } catch (...) {
    reject(std::current_exception());
  }
}

void TikFinityReceiver::handle_batch(const std::vector<std::string>& frames, const Selection& selection) {
  // Read every frame first; then apply the events together; then report each frame in order,
  // exactly as one by one.
  std::vector<std::exception_ptr> unreadable(frames.size());
  std::vector<std::optional<std::size_t>> item_of(frames.size());
  std::vector<BatchItem> items;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    try {
      if (auto item = read_frame(frames[i])) {
        item_of[i] = items.size();
        items.push_back(std::move(*item));
      }
    } catch (...) {
      unreadable[i] = std::current_exception();
    }
  }
  std::vector<ApplyOutcome> outcomes;
  if (!items.empty()) {
    auto applied = apply_batch_kept(selection, items);
    if (!applied) return;  // stopping
    outcomes = std::move(*applied);
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (unreadable[i]) {
      reject(unreadable[i]);
      continue;
    }
    if (!item_of[i]) continue;
    count("received");
    const ApplyOutcome& outcome = outcomes.at(*item_of[i]);
    try {
      if (outcome.failure) std::rethrow_exception(outcome.failure);
      finish(outcome.result);
    } catch (...) {
      reject(std::current_exception());
    }
  }
}

template <class Apply>
auto TikFinityReceiver::keep_trying(Apply apply) -> std::optional<decltype(apply())> {
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kStoreRetryFirst);
  for (;;) {
    try {
      return apply();
    } catch (const LocalStoreFailure& failure) {
      // The frames are sound and the relay does not send them again: keep them and try again,
      // in order (nothing more is read meanwhile), until the store takes them or the receiver
      // stops.
      log::warning(kLogger, std::string("Store unavailable, frames kept: ") + failure.what());
      update({{"state", ReceiverStatus::error}, {"last_error", kStoreRetry}});
      if (wait_for_stop(wait)) return std::nullopt;
      wait = std::min<std::chrono::milliseconds>(wait * 2, kStoreRetryCap);
    }
  }
}

std::optional<std::vector<ApplyOutcome>> TikFinityReceiver::apply_batch_kept(const Selection& selection,
                                                                              const std::vector<BatchItem>& items) {
  return keep_trying([&] {
    auto outcomes = apply_batch_(selection, items);
    if (outcomes.size() != items.size()) throw std::logic_error("one outcome per event expected");
    return outcomes;
  });
}

std::optional<Json> TikFinityReceiver::apply_kept(const Selection& selection, const std::string& kind,
                                                   const Json& data) {
  return keep_trying([&] { return apply_(selection, kind, data); });
}

void TikFinityReceiver::reject(const std::exception_ptr& failure) {
  log::warning(kLogger, "TikFinity frame rejected: " + failure_type_name(failure));
  count("rejected", {{"state", ReceiverStatus::error}, {"last_error", text::cut(failure_message(failure), 200)}});
}

}  // namespace fragtide::receivers
