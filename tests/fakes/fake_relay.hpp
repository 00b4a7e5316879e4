#pragma once
// An in-process stand-in for the TikFinity relay: a real WebSocket server on 127.0.0.1 that the
// test (or benchmark) drives. It sends frames on demand, drops or refuses connections, and can
// stay silent (never reads: no pongs, no answer to a close) or hang in the opening handshake.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fragtide::fakes {

class FakeRelay {
 public:
  enum class Mode {
    normal,          // answers the handshake and reads (pings answered, close answered)
    silent,          // answers the handshake, then never reads
    hang_handshake,  // accepts the TCP connection and never answers the upgrade
  };

  FakeRelay();
  ~FakeRelay();
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;

  // Applies to connections accepted from now on.
  void set_mode(Mode mode);
  // true: stop listening, so that connecting is refused; false: listen again on the same port.
  void refuse(bool refusing);
  // Sends frames, in order, to every open session (text frames).
  void send(const std::string& frame);
  void send_all(const std::vector<std::string>& frames);
  // Drops every open connection without a close frame.
  void drop();
  // Closes every open session with a normal close frame.
  void close_sessions();

  int accepted() const { return accepted_.load(); }  // completed upgrades so far
  int open_sessions() const;
  std::int64_t frames_from_clients() const { return frames_from_clients_.load(); }
  std::int64_t frames_sent() const { return frames_sent_.load(); }
  // The code and reason of the last close frame a client sent ("1000 " with no reason); empty: none.
  std::string last_close() const;
  // Waits until at least `count` upgrades have completed.
  bool wait_accepted(int count, std::chrono::milliseconds timeout) const;
  // Waits until every queued frame has been written to the sockets.
  bool wait_sent(std::int64_t count, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<std::int64_t> frames_from_clients_{0};
  std::atomic<std::int64_t> frames_sent_{0};
};

}  // namespace fragtide::fakes
