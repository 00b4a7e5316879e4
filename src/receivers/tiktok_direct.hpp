#pragma once
// TikTokDirectReceiver: receives the selected creator's LIVE events straight from TikTok through
// the TikTok LIVE client, on a thread of its own ("mirvo-tiktoklive") that runs an event loop.
// It maps gift, like and follow messages to IncomingEvents (direct_event.hpp), hands each to its
// sink, follows whether the creator is live, paused or offline, and reconnects with a growing,
// slightly randomised delay whose floor depends on the kind of failure.
//
// Threads: the receiver's thread runs the loop, the session, every client callback and handler;
// the sink's `apply` runs on worker threads so that the loop never waits on the database, one
// event at a time and in the order the events arrived, across frames and reconnects.
// Request threads call `changed` and `snapshot`, the shutdown path calls `stop`; they touch only
// the ReceiverWorker (lifecycle and status record) and the published loop, and reach the loop
// only by posting to it.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "receivers/event_sink.hpp"
#include "receivers/live_client.hpp"
#include "receivers/receiver_types.hpp"
#include "receivers/receiver_worker.hpp"

namespace fragtide::receivers {

// A TikTok user id that breaks the rule of normalize_unique_id.
class InvalidUniqueId : public std::invalid_argument {
 public:
  InvalidUniqueId() : std::invalid_argument("a TikTok user id is 1 to 64 ASCII letters, digits, '_' or '.'") {}
};

// Trims white space, removes leading "@" and requires 1 to 64 ASCII letters, digits, "_" or ".";
// throws InvalidUniqueId otherwise.
std::string normalize_unique_id(std::string_view value);

struct ErrorStatus {
  std::string state;
  std::string message;
  double min_wait = 0;  // seconds
};

// Classifies a session failure by its kind.
ErrorStatus error_status(const std::exception_ptr& failure);

// Reconnect delay after `failures` counted failures: the larger of `min_wait` and
// retry_base * 2^min(failures - 1, 6), at most retry_max; plus `unit_random` (0..1) times the
// smaller of a tenth of that and 3 seconds; capped at retry_max again and rounded to 2 decimals.
double direct_backoff(int failures, double min_wait, double retry_base, double retry_max, double unit_random);

std::string_view live_state_label(std::string_view live_state);

struct DirectOptions {
  ClientFactory client_factory;  // empty: every session fails with "ClientUnavailable"
  double retry_base = 5.0;       // seconds
  double retry_max = 120.0;      // seconds
  int apply_threads = 4;         // worker threads on which the sink's `apply` runs (one call at a time)
};

// Lifecycle (ReceiverWorker): `stop` waits up to 7 seconds for the thread, then throws
// std::runtime_error("TikTok LIVE receiver did not stop"); `changed` interrupts whatever the loop
// is doing so that it reads the selection again, and clears `last_event`.
class TikTokDirectReceiver : public ReceiverWorker {
 public:
  // Gifts are completed from the sink's catalog lookup.
  explicit TikTokDirectReceiver(EventSink& sink, DirectOptions options = {});
  ~TikTokDirectReceiver() override;

  // Copy of the status record plus `label` and `live_label`.
  Json snapshot() const override;

 private:
  struct Loop;
  struct Session;

  void run() override;
  void interrupt() override;
  void run_loop(Loop& loop);
  // Runs one session; returns true when the wake flag ended it, else stores its failure.
  bool run_session(Loop& loop, const Selection& selection, std::exception_ptr& failure);
  void on_connect(Session& session);
  void on_event(const std::shared_ptr<Session>& session, EventKind kind, const LiveEvent& event);
  void finish_event(const Selection& selection, const IncomingEvent& event, const Json& result,
                    const std::exception_ptr& failure);
  void count_rejected();

  DirectOptions options_;
  Published<Loop> loop_;  // while the run loop runs
  std::mt19937_64 random_;
};

}  // namespace fragtide::receivers
