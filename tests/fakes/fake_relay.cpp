/*
 * Runs a plain WebSocket server on one background thread, which owns the acceptor, the sessions
 * and their outboxes. Public calls that touch this state go through State::sync, which posts a
 * task to that thread and blocks until it has run; the state therefore needs no mutex, and the
 * counters are atomics. Such calls must not come from the server thread itself, where the wait
 * would never end. By mode, an accepted socket becomes a session or is parked unanswered. Frames
 * queue in a session's outbox, and flush writes them one at a time.
 */
#include "fakes/fake_relay.hpp"

#include <pthread.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <future>
#include <list>
#include <thread>

namespace fragtide::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Pending handlers hold a shared pointer, so the stream, buffer and outbox outlive the removal
// from the sessions list.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket socket) : ws(std::move(socket)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
  std::deque<std::string> outbox;
  bool writing = false;
  bool open = false;
};

}  // namespace

struct FakeRelay::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::endpoint endpoint;
  Mode mode = Mode::normal;
  std::list<std::shared_ptr<Session>> sessions;
  std::list<tcp::socket> hanging;  // connections left in the opening handshake
  std::string last_close;
  std::thread thread;
  FakeRelay* owner = nullptr;

  template <class F>
  auto sync(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // The handler refers to a task on the caller's stack, which stays valid because get() blocks
    // below. An exception from f reaches the caller through the future.
    asio::post(io, [&task] { task(); });
    return result.get();
  }

  void listen() {
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Replaces port 0 with the port the system chose, so a later listen() binds the same one
    // again.
    endpoint = acceptor.local_endpoint();
    accept();
  }

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed: refusing or shutting down
      if (mode == Mode::hang_handshake) {
        // Keeping the socket keeps the connection open; letting it go would close it, and the
        // client would see an end instead of a hang.
        hanging.push_back(std::move(socket));
      } else {
        auto session = std::make_shared<Session>(std::move(socket));
        // Listed before the upgrade is done, so frames sent meanwhile queue up and go out with the
        // flush after the handshake.
        sessions.push_back(session);
        const bool reads = mode == Mode::normal;
        session->ws.async_accept([this, session, reads](beast::error_code ec2) {
          if (ec2) return forget(session);
          session->open = true;
          owner->accepted_.fetch_add(1);
          // Beast handles pings and close frames inside a read, so a session without one answers
          // neither.
          if (reads) read(session);
          flush(session);
        });
      }
      accept();
    });
  }

  void read(const std::shared_ptr<Session>& session) {
    session->ws.async_read(session->buffer, [this, session](beast::error_code ec, std::size_t) {
      if (ec == websocket::error::closed) {
        const auto& reason = session->ws.reason();
        last_close = std::to_string(reason.code) + " " + std::string(reason.reason.data(), reason.reason.size());
      }
      if (ec) return forget(session);
      owner->frames_from_clients_.fetch_add(1);
      session->buffer.consume(session->buffer.size());
      read(session);
    });
  }

  void flush(const std::shared_ptr<Session>& session) {
    // Beast allows one write at a time per stream. The frame stays at the front of the deque until
    // its write completes, since the buffer points into it; appending to a deque leaves that
    // reference valid.
    if (session->writing || !session->open || session->outbox.empty()) return;
    session->writing = true;
    session->ws.text(true);
    session->ws.async_write(asio::buffer(session->outbox.front()), [this, session](beast::error_code ec, std::size_t) {
      session->writing = false;
      if (ec) return forget(session);
      session->outbox.pop_front();
      owner->frames_sent_.fetch_add(1);
      flush(session);
    });
  }

  void forget(const std::shared_ptr<Session>& session) {
    session->open = false;
    sessions.remove(session);
  }
};

FakeRelay::FakeRelay() : state_(std::make_shared<State>()) {
  state_->owner = this;
  state_->endpoint = tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  // Runs before the thread starts, so it needs no sync and the port is known when the constructor
  // returns.
  state_->listen();
  port_ = state_->endpoint.port();
  state_->thread = std::thread([s = state_.get()] {
    pthread_setname_np(pthread_self(), "fake-relay");
    // With the acceptor closed and no session left, run() would return without this guard, and the
    // next sync would wait forever.
    auto work = asio::make_work_guard(s->io);
    s->io.run();
  });
}

FakeRelay::~FakeRelay() {
  state_->sync([s = state_.get()] {
    beast::error_code ignored;
    s->acceptor.close(ignored);
    for (auto& session : s->sessions) beast::get_lowest_layer(session->ws).socket().close(ignored);
    for (auto& socket : s->hanging) socket.close(ignored);
    return 0;
  });
  state_->io.stop();
  state_->thread.join();
}

std::string FakeRelay::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/"; }

void FakeRelay::set_mode(Mode mode) {
  state_->sync([s = state_.get(), mode] {
    s->mode = mode;
    return 0;
  });
}

void FakeRelay::refuse(bool refusing) {
  state_->sync([s = state_.get(), refusing] {
    beast::error_code ignored;
    if (refusing) {
      s->acceptor.close(ignored);
    } else if (!s->acceptor.is_open()) {
      s->listen();
    }
    return 0;
  });
}

void FakeRelay::send(const std::string& frame) { send_all({frame}); }

void FakeRelay::send_all(const std::vector<std::string>& frames) {
  state_->sync([s = state_.get(), &frames] {
    for (auto& session : s->sessions) {
      session->outbox.insert(session->outbox.end(), frames.begin(), frames.end());
      // Completion handlers are not run from inside async_write, so forget cannot change the list
      // during this loop.
      s->flush(session);
    }
    return 0;
  });
}

void FakeRelay::drop() {
  state_->sync([s = state_.get()] {
    beast::error_code ignored;
    for (auto& session : s->sessions) {
      session->open = false;
      beast::get_lowest_layer(session->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(session->ws).socket().close(ignored);
    }
    // The aborted handlers still hold their sessions and call forget later, which then finds
    // nothing to remove.
    s->sessions.clear();
    for (auto& socket : s->hanging) socket.close(ignored);
    s->hanging.clear();
    return 0;
  });
}

void FakeRelay::close_sessions() {
  state_->sync([s = state_.get()] {
    for (auto& session : s->sessions) {
      if (!session->open) continue;
      // Cleared first, so flush starts no further queued frame behind the close.
      session->open = false;
      session->ws.async_close(websocket::close_code::normal, [session](beast::error_code) {});
    }
    return 0;
  });
}

std::string FakeRelay::last_close() const {
  return state_->sync([s = state_.get()] { return s->last_close; });
}

int FakeRelay::open_sessions() const {
  return state_->sync([s = state_.get()] {
    int n = 0;
    for (auto& session : s->sessions) n += session->open ? 1 : 0;
    return n;
  });
}

namespace {
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so a zero timeout still succeeds when it already
  // holds.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
}  // namespace

bool FakeRelay::wait_accepted(int count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return accepted_.load() >= count; }, timeout);
}

bool FakeRelay::wait_sent(std::int64_t count, std::chrono::milliseconds timeout) const {
  // The count runs over all sessions since construction: 3 frames sent to 2 open sessions make 6.
  return wait_until([&] { return frames_sent_.load() >= count; }, timeout);
}

}  // namespace fragtide::fakes
