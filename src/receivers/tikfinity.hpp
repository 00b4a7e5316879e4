#pragma once
// TikFinityReceiver: the single consumer of the TikFinity relay's local WebSocket. A worker
// thread ("mirvo-tikfinity") follows the reception selection, keeps one connection open while
// the selection is enabled, reads every like, follow and gift frame into an IncomingEvent
// (relay_event.hpp) and hands the events to its sink. It only listens: nothing is ever sent to
// the relay.
//
// Threads: the worker does all socket reads and every sink call; request threads call `changed`
// and `snapshot`; the shutdown path calls `stop`. The thread's lifecycle and the status record
// are the ReceiverWorker's; the open socket is published for `changed` to close. No lock is held
// while calling the sink or while closing the socket.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "net/ws_client.hpp"
#include "receivers/receiver_types.hpp"
#include "receivers/receiver_worker.hpp"
#include "receivers/thread_event.hpp"

namespace fragtide::receivers {

// Opens a WebSocket to `url` with the given options (the WebSocket client's connect by default).
using Connector =
    std::function<std::shared_ptr<net::WsConnection>(const std::string& url, const net::WsOptions& options)>;

struct TikFinityOptions {
  std::string url = "ws://127.0.0.1:21213/";
  Connector connector;        // empty: net::WsConnection::connect
  double retry_base = 1.0;    // seconds, first reconnect delay
  double retry_max = 30.0;    // seconds, largest reconnect delay
};

// Reconnect delay after `failures` consecutive failures (1, 2, 3, ...):
// min(retry_max, retry_base * 2^min(failures - 1, 8)). No jitter.
double tikfinity_backoff(int failures, double retry_base, double retry_max);

// The connection options the receiver asks its connector for.
net::WsOptions tikfinity_ws_options();

// Lifecycle (ReceiverWorker): `stop` waits up to 5 seconds for the worker, then throws
// std::runtime_error("TikFinity receiver did not stop"); `changed` cuts any wait short and closes
// the open socket.
class TikFinityReceiver : public ReceiverWorker {
 public:
  // Frames that are already waiting when one arrives go to the sink together (at most 64, in
  // order, each reported as if alone).
  explicit TikFinityReceiver(EventSink& sink, TikFinityOptions options = {});
  ~TikFinityReceiver() override;

  // Processes one received frame for `selection`, as a batch of its own. Called by the worker
  // only (public for tests).
  void handle(std::string_view raw, const Selection& selection);

 private:
  void run() override;
  void interrupt() override;
  void receive_loop(net::WsConnection& socket, const Selection& selection, int& failures);
  // Whether the selection read now still equals the connected one; unknown (with the status
  // showing it) while it cannot be read.
  enum class Held { yes, no, unknown };
  Held selection_held(const Selection& selection);
  // Applies the events until the store takes them: after a LocalStoreFailure it waits (0.1 s,
  // doubling up to 2 s) and offers the same events again, reading nothing new meanwhile. Nothing
  // when the receiver stops first.
  std::optional<std::vector<ApplyOutcome>> apply_kept(const Selection& selection,
                                                      std::span<const IncomingEvent> events);
  // The event a frame carries; nothing for a kind this receiver ignores. Throws for a frame it
  // refuses.
  std::optional<IncomingEvent> read_frame(std::string_view raw);
  // Counts and shows the result of one applied event; throws for an event counted as refused.
  void finish(const Json& result);
  void handle_batch(std::span<const std::string> frames, const Selection& selection);
  void reject(const std::exception_ptr& failure);

  TikFinityOptions options_;
  Published<net::WsConnection> socket_;
  ThreadEvent wake_;
};

}  // namespace fragtide::receivers
