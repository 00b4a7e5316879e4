#include "receivers/tikfinity.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace fragtide::receivers {
namespace {

constexpr std::string_view kLogger = "tikfinity";
constexpr auto kPollInterval = std::chrono::milliseconds(250);
constexpr auto kSettingsRetry = std::chrono::milliseconds(500);
constexpr auto kStopTimeout = std::chrono::seconds(5);

const std::string kNotAnObject = "イベントはJSONオブジェクトである必要があります";
const std::string kBadData = "イベントのdataが不正です";
const std::string kUncountable = "識別ID・個数・ギフト種別を確認できないため集計しませんでした";

// A frame this receiver refuses; its message is shown to the creator as it stands.
class FrameRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

bool is_forwarded_kind(const std::string& kind) {
  return kind == "like" || kind == "follow" || kind == "gift";
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }


}  // namespace

double tikfinity_backoff(int failures, double retry_base, double retry_max) {
  const int exponent = std::clamp(failures - 1, 0, 8);
  return std::min(retry_max, retry_base * std::ldexp(1.0, exponent));
}

std::string_view tikfinity_state_label(std::string_view state) {
  if (state == "disconnected") return "未接続";
  if (state == "connecting") return "接続処理中";
  if (state == "connected") return "接続中";
  if (state == "reconnecting") return "再接続中";
  if (state == "error") return "エラー";
  return "";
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

TikFinityReceiver::TikFinityReceiver(SettingsFn settings, ApplyFn apply, TikFinityOptions options)
    : settings_(std::move(settings)), apply_(std::move(apply)), options_(std::move(options)) {
  if (!options_.connector) options_.connector = &net::WsConnection::connect;
  status_ = Json{{"state", "disconnected"}, {"last_error", ""}, {"retry_in", 0},
                 {"received", 0},           {"applied", 0},     {"rejected", 0}};
}

TikFinityReceiver::~TikFinityReceiver() {
  stop_.set();
  changed();
  std::thread worker;
  {
    std::lock_guard lock(mutex_);
    worker = std::move(thread_);
  }
  if (worker.joinable()) worker.join();
}

bool TikFinityReceiver::thread_alive() const {
  return thread_.joinable() && thread_done_ && !thread_done_->load();
}

void TikFinityReceiver::start() {
  std::lock_guard lock(mutex_);
  ++users_;
  if (thread_alive()) return;
  if (thread_.joinable()) thread_.join();  // a worker that ended after a late stop
  stop_.clear();
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_done_ = done;
  thread_ = std::thread([this, done] {
    pthread_setname_np(pthread_self(), "mirvo-tikfinity");
    run();
    done->store(true);
  });
}

void TikFinityReceiver::changed() {
  wake_.set();
  std::shared_ptr<net::WsConnection> socket;
  {
    std::lock_guard lock(mutex_);
    socket = socket_;
  }
  if (socket) socket->interrupt();
}

void TikFinityReceiver::stop() {
  std::shared_ptr<std::atomic<bool>> done;
  {
    std::lock_guard lock(mutex_);
    users_ = std::max(0, users_ - 1);
    if (users_ > 0) return;
    stop_.set();
    done = thread_done_;
  }
  changed();
  if (done) {
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done->load()) throw std::runtime_error("TikFinity receiver did not stop");
  }
  std::lock_guard lock(mutex_);
  if (thread_.joinable() && thread_done_ && thread_done_->load()) thread_.join();
  status_["state"] = "disconnected";
  status_["retry_in"] = 0;
}

Json TikFinityReceiver::snapshot() const {
  std::lock_guard lock(mutex_);
  Json copy = status_;
  copy["label"] = std::string(tikfinity_state_label(copy["state"].get<std::string>()));
  return copy;
}

void TikFinityReceiver::set_status(std::string_view state, std::optional<double> retry_in,
                                   std::optional<std::string> last_error) {
  std::lock_guard lock(mutex_);
  status_["state"] = std::string(state);
  if (retry_in) {
    if (*retry_in == std::floor(*retry_in)) {
      status_["retry_in"] = static_cast<std::int64_t>(*retry_in);
    } else {
      status_["retry_in"] = *retry_in;
    }
  }
  if (last_error) status_["last_error"] = *last_error;
}

bool TikFinityReceiver::still_selected(const Selection& selection) {
  try {
    auto current = settings_();
    return current && *current == selection;
  } catch (...) {
    set_status("error", std::nullopt, std::string(kSettingsUnreadable));
    return false;
  }
}

void TikFinityReceiver::run() {
  int failures = 0;
  while (!stop_.is_set()) {
    std::optional<Selection> selection;
    try {
      selection = settings_();
    } catch (...) {
      log::error(kLogger, "Cannot read receiver settings: " + failure_type_name(std::current_exception()));
      set_status("error", std::nullopt, std::string(kSettingsUnreadable));
      stop_.wait_for(kSettingsRetry);
      continue;
    }
    if (!selection || !selection->enabled) {
      failures = 0;
      set_status("disconnected", 0.0);
      wake_.wait_for(kPollInterval);
      wake_.clear();
      continue;
    }

    wake_.clear();
    set_status(failures > 0 ? "reconnecting" : "connecting", 0.0);
    std::shared_ptr<net::WsConnection> socket;
    std::exception_ptr failure;
    try {
      socket = options_.connector(options_.url, tikfinity_ws_options());
      {
        std::lock_guard lock(mutex_);
        socket_ = socket;
        status_["state"] = "connected";
        status_["last_error"] = "";
      }
      receive_loop(*socket, *selection, failures);
      socket->close();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      socket_.reset();
    }
    socket.reset();

    // A failure caused by stopping or by a new selection is not counted: the loop simply goes on.
    if (failure && !stop_.is_set() && still_selected(*selection)) {
      ++failures;
      const double delay = tikfinity_backoff(failures, options_.retry_base, options_.retry_max);
      const std::string type = failure_type_name(failure);
      log::warning(kLogger, "TikFinity disconnected: " + type);
      set_status("reconnecting", delay, "TikFinityへの接続が切れました（" + type + "）");
      // The wake flag is not cleared here: a `changed` just before the wait ends it at once.
      wake_.wait_for(seconds(delay));
    }
  }
  set_status("disconnected", 0.0);
}

void TikFinityReceiver::receive_loop(net::WsConnection& socket, const Selection& selection, int& failures) {
  while (!stop_.is_set() && still_selected(selection)) {
    auto message = socket.receive(kPollInterval);
    if (!message) continue;
    failures = 0;
    handle(*message, selection);
  }
}

void TikFinityReceiver::handle(std::string_view raw, const Selection& selection) {
  try {
    const Json frame = parse_json_or_throw(raw);
    if (!frame.is_object()) throw FrameRejected(kNotAnObject);
    const auto event = frame.find("event");
    if (event == frame.end() || !event->is_string()) return;
    const std::string kind = event->get<std::string>();
    if (!is_forwarded_kind(kind)) return;  // chat, joins, shares ...: not ours, silently ignored
    const auto data = frame.find("data");
    if (data == frame.end() || !data->is_object()) throw FrameRejected(kBadData);

    {
      std::lock_guard lock(mutex_);
      bump(status_, "received");
    }
    const Json result = apply_(selection, kind, *data);
    if (truthy(member(result, "applied"))) {
      std::lock_guard lock(mutex_);
      bump(status_, "applied");
    }
    const Json& reason = member(result, "reason");
    if (reason == "unidentifiable" || reason == "invalid payload") throw FrameRejected(kUncountable);
    set_status("connected", std::nullopt, std::string());
  } catch (...) {
    reject(std::current_exception());
  }
}

void TikFinityReceiver::reject(const std::exception_ptr& failure) {
  log::warning(kLogger, "TikFinity frame rejected: " + failure_type_name(failure));
  std::lock_guard lock(mutex_);
  bump(status_, "rejected");
  status_["state"] = "error";
  status_["last_error"] = text::cut(failure_message(failure), 200);
}

}  // namespace fragtide::receivers
