#pragma once
// TikFinityReceiver: the single consumer of the TikFinity relay's local WebSocket. A worker
// thread ("mirvo-tikfinity") follows the reception selection, keeps one connection open while
// the selection is enabled, and hands every like, follow and gift frame's "data" object,
// untouched, to the service's apply callback. It only listens: nothing is ever sent to the relay.
//
// Threads: the worker does all socket reads and every `apply` call; request threads call
// `changed` and `snapshot`; the shutdown path calls `stop`. The thread's lifecycle and the status
// record are the ReceiverWorker's; the open socket is published for `changed` to close. No lock
// is held while calling `settings` or `apply` or while closing the socket.
#include <functional>
#include <memory>
#include <optional>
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
  // With `apply_batch`, frames that are already waiting when one arrives are applied together
  // (at most 64, in order, each reported as if alone); without it, one by one through `apply`.
  TikFinityReceiver(SettingsFn settings, ApplyFn apply, TikFinityOptions options = {},
                    ApplyBatchFn apply_batch = {});
  ~TikFinityReceiver() override;

  // Processes one received frame for `selection`. Called by the worker only (public for tests).
  void handle(std::string_view raw, const Selection& selection);

 private:
  void run() override;
  void interrupt() override;
  void receive_loop(net::WsConnection& socket, const Selection& selection, int& failures);
  // Whether the selection read now still equals the connected one; unknown (with the status
  // showing it) while it cannot be read.
  enum class Held { yes, no, unknown };
  Held selection_held(const Selection& selection);
  // Runs `apply` until the store takes its frames: after a LocalStoreFailure it waits (0.1 s,
  // doubling up to 2 s) and runs it again with the same frames, reading nothing new meanwhile.
  // Nothing when the receiver stops first.
  template <class Apply>
  auto keep_trying(Apply apply) -> std::optional<decltype(apply())>;
  // apply_ and apply_batch_ through keep_trying.
  std::optional<Json> apply_kept(const Selection& selection, const std::string& kind, const Json& data);
  std::optional<std::vector<ApplyOutcome>> apply_batch_kept(const Selection& selection,
                                                            const std::vector<BatchItem>& items);
  // The event a frame carries; nothing for a kind this receiver ignores. Throws for a frame it
  // refuses.
  std::optional<BatchItem> read_frame(std::string_view raw);
  // Counts and shows the result of one applied event; throws for an event counted as refused.
  void finish(const Json& result);
  void handle_batch(const std::vector<std::string>& frames, const Selection& selection);
  void reject(const std::exception_ptr& failure);

  ApplyFn apply_;
  ApplyBatchFn apply_batch_;
  TikFinityOptions options_;
  Published<net::WsConnection> socket_;
  ThreadEvent wake_;
};

}  // namespace fragtide::receivers
