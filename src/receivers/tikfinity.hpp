#pragma once
// TikFinityReceiver: the single consumer of the TikFinity relay's local WebSocket. A worker
// thread ("mirvo-tikfinity") follows the reception selection, keeps one connection open while
// the selection is enabled, and hands every like, follow and gift frame's "data" object,
// untouched, to the service's apply callback. It only listens: nothing is ever sent to the relay.
//
// Threads: the worker does all socket reads and every `apply` call; request threads call
// `changed` and `snapshot`; the shutdown path calls `stop`. The receiver's own lock guards the
// status record, the user count, the thread handle and the published socket, and is never held
// while calling `settings` or `apply` or while closing the socket.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/errors.hpp"
#include "net/ws_client.hpp"
#include "receivers/receiver_types.hpp"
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

// Japanese label of a TikFinity receiver state.
std::string_view tikfinity_state_label(std::string_view state);

// The connection options the receiver asks its connector for.
net::WsOptions tikfinity_ws_options();

class TikFinityReceiver {
 public:
  TikFinityReceiver(SettingsFn settings, ApplyFn apply, TikFinityOptions options = {});
  ~TikFinityReceiver();
  TikFinityReceiver(const TikFinityReceiver&) = delete;
  TikFinityReceiver& operator=(const TikFinityReceiver&) = delete;

  // Counts one user and starts the worker unless it is running.
  void start();
  // The selection or a live profile may have changed: cut any wait short and close the open
  // socket. Returns at once; any thread.
  void changed();
  // Drops one user; the last one stops the worker, waiting up to 5 seconds. Throws
  // std::runtime_error("TikFinity receiver did not stop") when the worker does not end in time.
  void stop();
  bool stopping() const { return stop_.is_set(); }
  // Copy of the status record plus `label`.
  Json snapshot() const;

  // Processes one received frame for `selection`. Called by the worker only (public for tests).
  void handle(std::string_view raw, const Selection& selection);

 private:
  void run();
  void receive_loop(net::WsConnection& socket, const Selection& selection, int& failures);
  bool still_selected(const Selection& selection);
  void reject(const std::exception_ptr& failure);
  void set_status(std::string_view state, std::optional<double> retry_in = std::nullopt,
                  std::optional<std::string> last_error = std::nullopt);
  bool thread_alive() const;

  SettingsFn settings_;
  ApplyFn apply_;
  TikFinityOptions options_;

  mutable std::recursive_mutex mutex_;
  Json status_;
  int users_ = 0;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> thread_done_;
  std::shared_ptr<net::WsConnection> socket_;
  ThreadEvent stop_;
  ThreadEvent wake_;
};

}  // namespace fragtide::receivers
