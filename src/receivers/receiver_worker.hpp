#pragma once
// ReceiverWorker: what every live event receiver shares, as the base of each receiver. It owns
// the receiver's one thread (start counted per user, stop with a bound, the stop flag), the status
// record and its lock, the state labels, the reconnect delay and the check that a selection is
// still the current one. A receiver supplies only what differs: the body its thread runs (`run`)
// and how `changed` interrupts it (`interrupt`).
//
// Threads: the worker thread runs `run`; request threads call `changed` and `snapshot`; the
// shutdown path calls `stop`. The status lock is held only for a copy or an update of the record,
// never while calling the sink, `run` or `interrupt`.
#include <atomic>
#include <chrono>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "receivers/receiver_types.hpp"
#include "receivers/thread_event.hpp"

namespace fragtide::receivers {

// Connection state of a receiver; the direct receiver alone uses `offline`.
enum class ReceiverStatus { disconnected, connecting, connected, reconnecting, offline, error };

// The state's name in the status record ("disconnected", ...).
std::string_view status_name(ReceiverStatus status);
// The Japanese label of a state name ("未接続", ...); empty for a name that is no state.
std::string_view status_label(std::string_view name);
// Stores the state as its name, so that status updates can name the enum.
void to_json(Json& json, ReceiverStatus status);

// Reconnect delay after `failures` counted failures (1, 2, 3, ...):
// min(retry_max, retry_base * 2^min(failures - 1, max_exponent)).
double backoff_delay(int failures, double retry_base, double retry_max, int max_exponent);

// A handle that one thread publishes and others take to reach it (the open socket, the running
// event loop). Its own lock is held only to copy the pointer.
template <class T>
class Published {
 public:
  void set(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  void reset() { set(nullptr); }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

struct ReceiverWorkerOptions {
  std::string thread_name;                // cut to the 15 characters Linux keeps
  std::chrono::milliseconds stop_bound{};  // how long the last `stop` waits for the thread
  std::string stop_failure;               // what `stop` throws when the thread outlives the bound
  Json status;                            // initial record, with at least state and retry_in
  // Members reset, beside the state and retry_in 0, whenever no session is open: idle,
  // (re)connecting and stopped (the direct receiver's live state).
  Json reset_fields = Json::object();
};

// How often a receiver without an enabled selection reads it again, and how soon it retries a
// selection it could not read.
inline constexpr std::chrono::milliseconds kIdlePoll{250};
inline constexpr std::chrono::milliseconds kSettingsRetry{500};

class ReceiverWorker {
 public:
  ReceiverWorker(const ReceiverWorker&) = delete;
  ReceiverWorker& operator=(const ReceiverWorker&) = delete;

  // Counts one user and starts the thread unless it is running.
  void start();
  // The selection or a live profile may have changed: interrupts the body so that it reads the
  // selection again. Returns at once; any thread.
  void changed();
  // Drops one user; the last one sets the stop flag, interrupts and waits up to the bound for the
  // thread. Throws std::runtime_error(stop_failure) when it does not end in time; otherwise the
  // record shows the receiver stopped.
  void stop();
  // True once the stop flag is set; the sink's `apply` gives up on it.
  bool stopping() const { return stop_.is_set(); }
  // Copy of the status record plus `label`.
  virtual Json snapshot() const;

 protected:
  using Fields = std::initializer_list<std::pair<const char*, Json>>;

  // `sink` is the receiver's way into the service; it must outlive the receiver.
  ReceiverWorker(EventSink& sink, ReceiverWorkerOptions options);
  // Joins a thread still left; the receiver's own destructor must have called `shutdown` already,
  // as `interrupt` and the body's members are gone by now.
  virtual ~ReceiverWorker();

  // The thread's body; returns once `stopping()`.
  virtual void run() = 0;
  // Cuts the body's current wait or session short. Any thread; must not block.
  virtual void interrupt() = 0;

  // Sets the stop flag, interrupts and joins the thread however long it takes. Every receiver
  // calls it first in its destructor, before the members its body uses go away.
  void shutdown();
  // Waits up to `timeout` on the stop flag; returns whether it is set.
  template <class Rep, class Period>
  bool wait_for_stop(std::chrono::duration<Rep, Period> timeout) {
    return stop_.wait_for(timeout);
  }

  void update(Fields fields);
  // Adds one to a counter of the record and writes `fields`, in one step.
  void count(const char* counter, Fields fields = {});
  // State "error" with the text shown while the selection cannot be read.
  void show_unreadable();
  // State "disconnected", retry_in 0 and the reset fields. The thread's end and `stop` show it.
  void show_stopped();

  EventSink& sink() const { return sink_; }

  // Whether the selection read now equals `selection`, generation included: events and results
  // of an older selection are fenced off by it. Throws when the selection cannot be read.
  bool is_current(const Selection& selection) const;

  // The first step of every round of a receiver's loop: read the selection and show what it
  // means. Unreadable: state "error" and `failure` set. None or disabled: `failures` back to 0,
  // state "disconnected"; no selection returned. Enabled: state "reconnecting" after counted
  // failures, else "connecting", retry_in 0; the selection returned.
  struct Round {
    std::exception_ptr failure;
    std::optional<Selection> selection;
  };
  Round begin_round(int& failures);

 private:
  bool thread_alive() const;

  EventSink& sink_;
  ReceiverWorkerOptions options_;

  mutable std::recursive_mutex mutex_;  // guards status_, users_, thread_, thread_done_
  Json status_;
  int users_ = 0;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_done_;
  ThreadEvent stop_;
};

}  // namespace fragtide::receivers
