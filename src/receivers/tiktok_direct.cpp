#include "receivers/tiktok_direct.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <span>
#include <stdexcept>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "receivers/direct_event.hpp"

namespace fragtide::receivers {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A store that cannot take an event is asked again after this wait, growing to the cap.
constexpr std::chrono::milliseconds kStoreRetryFirst{100};
constexpr std::chrono::milliseconds kStoreRetryCap{2000};

constexpr std::string_view kLogger = "tiktok_direct";
constexpr auto kStopTimeout = std::chrono::seconds(7);
// How long a cancelled connection task may take to wind down before the client is released.
constexpr auto kCancelBound = std::chrono::seconds(2);

const std::string kSessionEnded = "接続が終了しました。再接続します。";
const std::string kEventRejected = "イベントの識別情報・ギフト情報を確認できないため集計しませんでした。";

class EventRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Json text_or_empty(const Json& obj, const char* key) {
  const Json& v = member(obj, key);
  return v.is_null() ? Json("") : v;
}

// The client's kind of a gift, like or follow message.
std::optional<EventKind> incoming_kind(LiveEventKind kind) {
  switch (kind) {
    case LiveEventKind::gift: return EventKind::gift;
    case LiveEventKind::like: return EventKind::like;
    case LiveEventKind::follow: return EventKind::follow;
    default: return std::nullopt;
  }
}

}  // namespace

// The receiver's event loop. `wake` is touched only on the loop's own thread; other threads set
// it by posting to `io`.
struct TikTokDirectReceiver::Loop {
  asio::io_context io{1};
  bool wake = false;
  // `apply` calls, one at a time in the order the events arrived: a gift streak's steps come in
  // separate frames, and a later step applied first would count the earlier one as nothing.
  std::optional<asio::strand<asio::thread_pool::executor_type>> applies;

  // Runs handlers until `done()` or the deadline; returns done().
  template <class Pred>
  bool run_until(Pred done, Clock::time_point deadline) {
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      try {
        io.run_one_until(deadline);
      } catch (...) {
        // A handler must never end the loop; the failure is reported by type only.
        log::error(kLogger, "Event loop handler failed: " + failure_type_name(std::current_exception()));
      }
    }
    return true;
  }
  template <class Rep, class Period>
  void wait_wake(std::chrono::duration<Rep, Period> timeout) {
    run_until([this] { return wake; }, Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout));
  }
};

// One connection attempt for one selection. `active` (loop thread only) turns false once the
// client is being released, so late callbacks of that client are ignored.
struct TikTokDirectReceiver::Session {
  Selection selection;
  std::shared_ptr<LiveClient> client;
  Loop* loop = nullptr;
  bool active = true;
};

TikTokDirectReceiver::TikTokDirectReceiver(EventSink& sink, DirectOptions options)
    : ReceiverWorker(sink,
                     ReceiverWorkerOptions{"mirvo-tiktoklive", kStopTimeout, "TikTok LIVE receiver did not stop",
                                           Json{{"state", "disconnected"},
                                                {"live_state", "unknown"},
                                                {"last_error", ""},
                                                {"retry_in", 0},
                                                {"received", 0},
                                                {"applied", 0},
                                                {"rejected", 0},
                                                {"room_id", ""},
                                                {"source", "tiktoklive"},
                                                {"last_event", nullptr}},
                                           Json{{"live_state", "unknown"}}}),
      options_(std::move(options)),
      random_(std::random_device{}()) {
  if (options_.apply_threads < 1) options_.apply_threads = 1;
}

TikTokDirectReceiver::~TikTokDirectReceiver() { shutdown(); }

void TikTokDirectReceiver::interrupt() {
  update({{"last_event", nullptr}});
  if (auto loop = loop_.get()) asio::post(loop->io, [l = loop.get()] { l->wake = true; });
}

Json TikTokDirectReceiver::snapshot() const {
  Json copy = ReceiverWorker::snapshot();
  copy["live_label"] = std::string(live_state_label(copy["live_state"].get<std::string>()));
  return copy;
}

void TikTokDirectReceiver::run() {
  auto loop = std::make_shared<Loop>();
  auto work = asio::make_work_guard(loop->io);
  asio::thread_pool workers(static_cast<std::size_t>(options_.apply_threads));
  loop->applies.emplace(asio::make_strand(workers));
  loop_.set(loop);
  try {
    run_loop(*loop);
  } catch (...) {
    log::error(kLogger, "TikTok LIVE receiver loop failed: " + failure_type_name(std::current_exception()));
  }
  show_stopped();
  loop_.reset();
  // Events still in `apply` finish first (the sink gives up once stopping); their
  // results, posted to a loop that no longer runs, are dropped with it.
  workers.join();
  loop->applies.reset();  // the strand must not outlive its pool
  work.reset();
}

void TikTokDirectReceiver::run_loop(Loop& loop) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  int failures = 0;
  while (true) {
    loop.wake = false;
    if (stopping()) return;

    const auto round = begin_round(failures);
    if (round.failure) {
      loop.wait_wake(kSettingsRetry);
      continue;
    }
    if (!round.selection) {
      loop.wait_wake(kIdlePoll);
      continue;
    }

    const Selection& selection = *round.selection;
    std::exception_ptr failure;
    if (run_session(loop, selection, failure)) {
      failures = 0;  // interrupted by a change: read the selection again at once
      continue;
    }
    const ErrorStatus outcome = failure ? error_status(failure) : ErrorStatus{"reconnecting", kSessionEnded, options_.retry_base};
    if (stopping()) return;

    try {
      if (!is_current(selection)) continue;  // a new selection: no failure counted
    } catch (...) {
      show_unreadable();
      loop.wait_wake(kSettingsRetry);
      continue;
    }

    ++failures;
    const double delay = direct_backoff(failures, outcome.min_wait, options_.retry_base, options_.retry_max, unit(random_));
    update({{"state", outcome.state},
            {"last_error", outcome.message},
            {"retry_in", delay},
            {"live_state", outcome.state == "offline" ? "offline" : "unknown"}});
    loop.wait_wake(std::chrono::duration<double>(delay));
  }
}

bool TikTokDirectReceiver::run_session(Loop& loop, const Selection& selection, std::exception_ptr& failure) {
  auto session = std::make_shared<Session>();
  session->selection = selection;
  session->loop = &loop;
  try {
    if (!options_.client_factory) {
      throw LiveClientError(LiveFailure::other, "no TikTok LIVE client is installed", "ClientUnavailable");
    }
    session->client = options_.client_factory(selection.unique_id);
    if (!session->client) throw LiveClientError(LiveFailure::other, "the client factory made no client", "ClientUnavailable");
  } catch (...) {
    failure = std::current_exception();
    return false;
  }

  LiveClient& client = *session->client;
  std::weak_ptr<Session> weak = session;
  auto live_state_handler = [this, weak](const char* live_state) {
    return [this, weak, live_state](const LiveEvent&) {
      if (auto s = weak.lock(); s && s->active) update({{"live_state", live_state}});
    };
  };
  client.on(LiveEventKind::connect, [this, weak](const LiveEvent&) {
    if (auto s = weak.lock(); s && s->active) on_connect(*s);
  });
  client.on(LiveEventKind::live_end, live_state_handler("offline"));
  client.on(LiveEventKind::live_pause, live_state_handler("paused"));
  client.on(LiveEventKind::live_unpause, live_state_handler("live"));
  for (LiveEventKind kind : {LiveEventKind::gift, LiveEventKind::like, LiveEventKind::follow}) {
    client.on(kind, [this, weak, incoming = *incoming_kind(kind)](const LiveEvent& event) {
      if (auto s = weak.lock(); s && s->active) on_event(s, incoming, event);
    });
  }

  // Shared so that a completion arriving after this function returned touches nothing freed.
  struct End {
    bool done = false;
    std::exception_ptr failure;
  };
  auto end = std::make_shared<End>();
  try {
    client.start(loop.io, LiveStartOptions{}, [end](std::exception_ptr e) {
      if (end->done) return;
      end->done = true;
      end->failure = std::move(e);
    });
  } catch (...) {
    end->done = true;
    end->failure = std::current_exception();
  }

  loop.run_until([&] { return end->done || loop.wake; }, Clock::now() + std::chrono::hours(24 * 365));
  const bool woken = loop.wake;  // when both happened, the change counts first
  if (!end->done) {
    try {
      client.cancel();
    } catch (...) {
    }
    loop.run_until([&] { return end->done; }, Clock::now() + kCancelBound);
  }
  session->active = false;
  release_client(client, loop.io);
  if (!woken) failure = end->failure;
  return woken;
}

void TikTokDirectReceiver::on_connect(Session& session) {
  try {
    if (!is_current(session.selection)) return;
  } catch (...) {
    return;  // the status stays as it was
  }
  update({{"state", ReceiverStatus::connected},
          {"live_state", "live"},
          {"last_error", ""},
          {"retry_in", 0},
          {"room_id", session.client->room_id()}});
}

void TikTokDirectReceiver::on_event(const std::shared_ptr<Session>& session, EventKind kind,
                                    const LiveEvent& event) {
  const Selection& selection = session->selection;
  try {
    if (!is_current(selection) || stopping()) return;
  } catch (...) {
    // The selection cannot be read just now: the event goes on to `apply`, whose own check
    // under the store's lock fences it, and which keeps it while the store is unavailable.
  }
  IncomingEvent incoming;
  try {
    incoming = direct_event(kind, event, session->client->room_id(), sink());
  } catch (...) {
    count_rejected();
    return;
  }
  count("received");
  // `apply` may wait on the database: it runs on a worker, after every event that arrived before
  // this one, and its result comes back to the loop.
  Loop* loop = session->loop;
  asio::post(*loop->applies, [this, loop, selection, incoming = std::move(incoming)]() mutable {
    ApplyOutcome outcome;
    // An event the store cannot take yet is kept and offered again until it is taken or the
    // receiver stops; nothing else is lost to a local failure.
    for (auto wait = kStoreRetryFirst;; wait = std::min(wait * 2, kStoreRetryCap)) {
      try {
        auto outcomes = sink().apply(selection, std::span(&incoming, 1));
        if (outcomes.size() != 1) throw std::logic_error("one outcome per event expected");
        outcome = std::move(outcomes.front());
      } catch (const LocalStoreFailure&) {
        if (!wait_for_stop(wait)) continue;
        outcome.failure = std::current_exception();
      } catch (...) {
        outcome.failure = std::current_exception();
      }
      break;
    }
    asio::post(loop->io, [this, selection, incoming = std::move(incoming), outcome = std::move(outcome)] {
      finish_event(selection, incoming, outcome.result, outcome.failure);
    });
  });
}

void TikTokDirectReceiver::finish_event(const Selection& selection, const IncomingEvent& event, const Json& result,
                                        const std::exception_ptr& failure) {
  try {
    if (failure) std::rethrow_exception(failure);
    if (!is_current(selection) || stopping()) return;  // a result for an old selection is dropped
    const bool applied = truthy(member(result, "applied"));
    const Json& delta = member(result, "delta");
    Json last_event{{"kind", event_kind_name(event.kind)},
                    {"gift_id", event.gift_id},
                    {"name", event.gift_name},
                    {"applied", applied},
                    {"reason", text_or_empty(result, "reason")},
                    {"field", text_or_empty(result, "field")},
                    {"delta", delta.is_null() ? Json(0) : delta},
                    {"received_at", unix_time()}};
    const Json& reason = member(result, "reason");
    update({{"last_event", std::move(last_event)}});
    if (reason == "unidentifiable" || reason == "invalid payload") throw EventRejected(kEventRejected);
    if (applied) count("applied");
  } catch (...) {
    count_rejected();
  }
}

void TikTokDirectReceiver::count_rejected() { count("rejected", {{"last_error", kEventRejected}}); }

}  // namespace fragtide::receivers
