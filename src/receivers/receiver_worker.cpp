/*
 * Runs a receiver's body on one thread and keeps the status record that other threads copy. The
 * first `start` launches the thread and the last `stop` ends it: the stop flag is set, the body is
 * interrupted, and the thread raises a done flag as its final act. The waiting side polls that
 * flag because std::thread has no timed join. One recursive lock guards the record, the user count
 * and the thread handle, and it is not held while waiting for a running body to end.
 */
#include "receivers/receiver_worker.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace fragtide::receivers {
namespace {

struct StatusText {
  ReceiverStatus status;
  std::string_view name;
  std::string_view label;
};

constexpr std::array<StatusText, 6> kStatusTexts{{
    {ReceiverStatus::disconnected, "disconnected", "未接続"},
    {ReceiverStatus::connecting, "connecting", "接続処理中"},
    {ReceiverStatus::connected, "connected", "接続中"},
    {ReceiverStatus::reconnecting, "reconnecting", "再接続中"},
    {ReceiverStatus::offline, "offline", "未配信"},
    {ReceiverStatus::error, "error", "エラー"},
}};

// Linux keeps 15 characters of a thread name (and refuses a longer one).
constexpr std::size_t kThreadNameMax = 15;

}  // namespace

std::string_view status_name(ReceiverStatus status) {
  for (const auto& text : kStatusTexts) {
    if (text.status == status) return text.name;
  }
  return "";
}

std::string_view status_label(std::string_view name) {
  for (const auto& text : kStatusTexts) {
    if (text.name == name) return text.label;
  }
  return "";
}

void to_json(Json& json, ReceiverStatus status) { json = std::string(status_name(status)); }

double backoff_delay(int failures, double retry_base, double retry_max, int max_exponent) {
  // Failures 4 with retry_base 1 gives 1 * 2^3 = 8; zero failures count like one. `max_exponent`
  // must not be negative, as std::clamp needs ordered bounds.
  const int exponent = std::clamp(failures - 1, 0, max_exponent);
  return std::min(retry_max, retry_base * std::ldexp(1.0, exponent));
}

// The record is copied from `options_`, not from the moved-from parameter; this relies on
// `options_` being declared before `status_`.
ReceiverWorker::ReceiverWorker(EventSink& sink, ReceiverWorkerOptions options)
    : sink_(sink), options_(std::move(options)), status_(options_.status) {}

ReceiverWorker::~ReceiverWorker() {
  stop_.set();
  if (thread_.joinable()) thread_.join();
}

// The caller holds `mutex_`. A joinable handle alone does not mean a running thread, as it stays
// joinable after the body has ended.
bool ReceiverWorker::thread_alive() const {
  return thread_.joinable() && thread_done_ && !thread_done_->load();
}

void ReceiverWorker::start() {
  std::lock_guard lock(mutex_);
  ++users_;
  if (thread_alive()) return;
  // Cannot deadlock under the lock: the done flag is already set, and the thread sets it only
  // after its last use of `mutex_`. Assigning to a handle that is still joinable would terminate
  // the process.
  if (thread_.joinable()) thread_.join();  // a thread that ended after a late stop
  stop_.clear();
  // Each thread gets its own flag, so a `stop` still waiting for an earlier thread is not misled
  // by a newer one.
  auto done = std::make_shared<std::atomic<bool>>(false);
  thread_done_ = done;
  thread_ = std::thread([this, done] {
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, kThreadNameMax).c_str());
    run();
    show_stopped();
    done->store(true);
  });
}

void ReceiverWorker::changed() { interrupt(); }

void ReceiverWorker::stop() {
  std::shared_ptr<std::atomic<bool>> done;
  {
    std::lock_guard lock(mutex_);
    users_ = std::max(0, users_ - 1);
    // Other users remain, so the thread runs on undisturbed.
    if (users_ > 0) return;
    stop_.set();
    done = thread_done_;
  }
  // The flag is set before the interrupt, so that the woken body finds it. From here to the end of
  // the wait the lock is free, because the thread needs it in show_stopped before it can report
  // itself done.
  changed();
  if (done) {
    const auto deadline = std::chrono::steady_clock::now() + options_.stop_bound;
    while (!done->load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done->load()) throw std::runtime_error(options_.stop_failure);
  }
  std::lock_guard lock(mutex_);
  // Looks at the current flag again, since the lock was released meanwhile; only a thread that has
  // finished is joined here.
  if (thread_.joinable() && thread_done_ && thread_done_->load()) thread_.join();
  show_stopped();
}

void ReceiverWorker::shutdown() {
  stop_.set();
  changed();
  std::thread thread;
  {
    // Only the handle is taken under the lock. Joining while holding it would deadlock with a body
    // that is updating the record.
    std::lock_guard lock(mutex_);
    thread = std::move(thread_);
  }
  if (thread.joinable()) thread.join();
}

Json ReceiverWorker::snapshot() const {
  std::lock_guard lock(mutex_);
  Json copy = status_;
  // Derived from the state at each copy, so the stored record never holds a label that disagrees
  // with it.
  copy["label"] = std::string(status_label(copy["state"].get<std::string>()));
  return copy;
}

void ReceiverWorker::update(Fields fields) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, value] : fields) status_[key] = value;
}

void ReceiverWorker::count(const char* counter, Fields fields) {
  // One lock covers both writes, so no snapshot shows the new count with the old fields.
  std::lock_guard lock(mutex_);
  bump(status_, counter);
  for (const auto& [key, value] : fields) status_[key] = value;
}

void ReceiverWorker::show_unreadable() {
  update({{"state", ReceiverStatus::error}, {"last_error", kSettingsUnreadable}});
}

void ReceiverWorker::show_stopped() {
  // `stop` calls this with the lock already held, which works only because the mutex is recursive.
  std::lock_guard lock(mutex_);
  status_["state"] = ReceiverStatus::disconnected;
  status_["retry_in"] = 0;
  for (const auto& [key, value] : options_.reset_fields.items()) status_[key] = value;
}

bool ReceiverWorker::is_current(const Selection& selection) const {
  const auto current = sink_.selection();
  return current && *current == selection;
}

// The selection is read before the lock is taken, as the sink may block. An unreadable selection
// leaves `failures` as it was, so a passing read error does not shorten the reconnect delay.
ReceiverWorker::Round ReceiverWorker::begin_round(int& failures) {
  Round round;
  try {
    round.selection = sink_.selection();
  } catch (...) {
    round.failure = std::current_exception();
    round.selection.reset();
    show_unreadable();
    return round;
  }
  if (!round.selection || !round.selection->enabled) {
    // The next enabled selection starts afresh, shown as "connecting" rather than "reconnecting".
    failures = 0;
    round.selection.reset();
    show_stopped();
    return round;
  }
  std::lock_guard lock(mutex_);
  status_["state"] = failures > 0 ? ReceiverStatus::reconnecting : ReceiverStatus::connecting;
  status_["retry_in"] = 0;
  for (const auto& [key, value] : options_.reset_fields.items()) status_[key] = value;
  return round;
}

}  // namespace fragtide::receivers
