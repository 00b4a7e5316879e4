/*
 * Runs an HTTP and WebSocket server whose connections are coroutines on one io thread. accept_loop
 * spawns serve_connection for an accepted socket; it reads a header, applies the host and size
 * checks, then lets the app answer on the worker pool or passes an upgrade to serve_websocket. The
 * connection count and session list belong to the io thread, while the lifecycle state and the
 * in-flight count have a mutex each. start binds before it creates threads, and shut_down unwinds
 * in a fixed order: acceptor and sessions, in-flight work, stop hooks, io thread, pool,
 * io_context.
 */
#include "web/server.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "web/failure_log.hpp"
#include "web/listener.hpp"
#include "web/host_check.hpp"
#include "web/pool_hop.hpp"
#include "web/url_codec.hpp"
#include "web/worker_pool.hpp"
#include "web/ws_session.hpp"

namespace fragtide::web {
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Awaits made with this token return the error code in a tuple, so a peer that disconnects or
// times out is an ordinary branch and not an exception.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Completion handler of the spawned coroutines: null means a normal end. Rethrowing makes the
// failure the current exception for log_current_failure.
void log_if_failed(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (...) {
    log_current_failure("connection");
  }
}

std::string endpoint_text(const std::string& host, std::uint16_t port) {
  // An IPv6 literal contains colons and needs brackets to keep the port apart: ::1 with 8799 gives
  // [::1]:8799.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Errors of the request parser itself (as opposed to the peer going away or a timeout).
bool is_parse_error(const beast::error_code& ec) {
  // bad_method serves only to obtain the HTTP error category. header_limit and body_limit belong
  // to it too, so callers must test for those first to answer 431 or 413 and not 400.
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more;
}

Response plain(int status) {
  Response r = Response::bytes(reason_phrase(status), "text/plain; charset=utf-8", status);
  return r;
}

}  // namespace

struct Server::Impl {
  enum class State { idle, running, stopping, stopped };

  Impl(App& a, ServerOptions o) : app(a), options(std::move(o)) {}

  App& app;
  ServerOptions options;

  // Lifecycle, guarded by mutex.
  std::mutex mutex;
  std::condition_variable state_cv;
  State state = State::idle;
  std::thread stopper;  // runs the shutdown when stop() is called from the server's own threads

  // In-flight work (HTTP requests being answered, WebSocket handlers running).
  std::mutex flight_mutex;
  std::condition_variable flight_cv;
  int in_flight = 0;

  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;
  std::string local_host;
  std::optional<HostAllowList> hosts;  // set once the port is bound
  std::size_t max_connections = 0;
  std::size_t connections = 0;  // open client connections; io thread only
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<asio::io_context> ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::thread io_thread;
  std::thread::id io_thread_id;
  std::vector<std::weak_ptr<WsSessionImpl>> sessions;  // io thread only

  // Counts one piece of work for as long as it lives, so every exit from a coroutine, by exception
  // or co_return, releases it. shut_down waits for the count to reach zero.
  struct FlightGuard {
    explicit FlightGuard(Impl& i) : impl(i) {
      std::lock_guard lock(impl.flight_mutex);
      ++impl.in_flight;
    }
    ~FlightGuard() {
      {
        std::lock_guard lock(impl.flight_mutex);
        --impl.in_flight;
      }
      impl.flight_cv.notify_all();
    }
    FlightGuard(const FlightGuard&) = delete;
    FlightGuard& operator=(const FlightGuard&) = delete;
    Impl& impl;
  };

  std::uint16_t start();
  void stop();
  void shut_down(bool run_stop_hooks);
  // True on the io thread and the pool threads, where waiting for the shutdown would block a
  // thread that the shutdown has to join.
  bool on_own_thread() const {
    return std::this_thread::get_id() == io_thread_id || (pool && pool->on_worker_thread());
  }

  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve_connection(tcp::socket socket);
  asio::awaitable<void> serve_websocket(beast::tcp_stream& stream,
                                        http::request<http::string_body> upgrade, Request request);
  asio::awaitable<bool> write_response(beast::tcp_stream& stream, Response response,
                                       unsigned version, bool keep_alive, bool head_only);
  Request make_request(const http::request_header<>& header, const std::string& peer) const;
};

std::uint16_t Server::Impl::start() {
  {
    std::lock_guard lock(mutex);
    if (state != State::idle) throw std::logic_error("server started twice");

    ioc = std::make_unique<asio::io_context>(1);
    acceptor.emplace(*ioc);
    beast::error_code ec;
    auto address = asio::ip::make_address(options.host, ec);
    if (ec) {
      tcp::resolver resolver(*ioc);
      auto results = resolver.resolve(options.host, std::to_string(options.port), ec);
      if (ec || results.empty()) throw std::system_error(std::error_code(ec), "resolve");
      address = results.begin()->endpoint().address();
    }
    const tcp::endpoint endpoint(address, options.port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) prepare_listener(*acceptor, ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor.reset();
      ioc.reset();
      throw std::system_error(std::error_code(ec), "bind " + options.host);
    }
    // Read back from the socket because a configured port of 0 lets the system choose; local_host
    // and the host list need the real number.
    port = acceptor->local_endpoint().port();
    local_host = endpoint_text(options.host, port);
    hosts.emplace(options.host, port);
    max_connections = options.max_connections ? options.max_connections : default_connection_cap();

    pool = std::make_unique<WorkerPool>(options.workers);
    work.emplace(ioc->get_executor());
    asio::co_spawn(*ioc, accept_loop(), log_if_failed);
    io_thread = std::thread([this] {
      // Linux limits thread names to 15 characters.
      pthread_setname_np(pthread_self(), options.thread_name.substr(0, 15).c_str());
      // An exception leaving a handler ends run() but does not stop the io_context, so run() is
      // entered again and the other connections go on.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (...) {
          log_current_failure("io loop");
        }
      }
    });
    io_thread_id = io_thread.get_id();
    state = State::running;
  }
  // The hooks run without the mutex, so a hook may call running(), which locks it.
  try {
    app.run_start_hooks();
  } catch (...) {
    {
      std::lock_guard lock(mutex);
      // Set before the shutdown so that a stop() from another thread waits for this one instead of
      // starting a second.
      state = State::stopping;
    }
    shut_down(false);
    throw;
  }
  return port;
}

void Server::Impl::stop() {
  std::unique_lock lock(mutex);
  if (state == State::idle || state == State::stopped) return;
  if (state == State::stopping) {
    // A second caller waits for the shutdown already under way, except on the server's own
    // threads, which that shutdown may be waiting to join.
    if (!on_own_thread()) state_cv.wait(lock, [&] { return state == State::stopped; });
    return;
  }
  state = State::stopping;
  if (on_own_thread()) {
    // From a handler: joining the io thread or the pool here would wait for ourselves, so the
    // shutdown runs on a thread of its own and this call returns at once (wait() blocks).
    stopper = std::thread([this] { shut_down(true); });
    return;
  }
  // shut_down locks this mutex at its end to publish the stopped state, so holding it here would
  // deadlock.
  lock.unlock();
  shut_down(true);
}

void Server::Impl::shut_down(bool run_stop_hooks) {
  stopping = true;
  // Accepting stops before anything else: the stop hooks that follow may rely on no new
  // connection arriving. Only the io thread touches the acceptor, so wait for it to do so.
  auto closed = std::make_shared<std::promise<void>>();
  asio::post(*ioc, [this, closed] {
    beast::error_code ec;
    acceptor->close(ec);
    for (auto& weak : sessions) {
      if (auto session = weak.lock()) session->shut_down();
    }
    closed->set_value();
  });
  // Each of the two waits has a graceful period of its own: with 3000 ms they take up to 6 seconds
  // together, after which the shutdown goes on regardless.
  closed->get_future().wait_for(options.graceful);
  {
    std::unique_lock lock(flight_mutex);
    flight_cv.wait_for(lock, options.graceful, [&] { return in_flight == 0; });
  }
  if (run_stop_hooks) app.run_stop_hooks();
  work.reset();
  ioc->stop();
  if (io_thread.joinable()) io_thread.join();
  pool->stop();
  // Destroying the io_context destroys what is left of the connection coroutines; the pool is
  // stopped first so that no job still refers to them.
  acceptor.reset();
  sessions.clear();
  ioc.reset();
  {
    std::lock_guard lock(mutex);
    state = State::stopped;
  }
  state_cv.notify_all();
}

asio::awaitable<void> Server::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(nothrow);
    // Closing the acceptor completes the pending accept with an error. This test comes before the
    // error branch so that a shutdown ends the loop instead of pausing and retrying.
    if (stopping || !acceptor->is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      asio::steady_timer pause(*ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(nothrow);
      continue;
    }
    asio::co_spawn(*ioc, serve_connection(std::move(socket)), log_if_failed);
  }
}

Request Server::Impl::make_request(const http::request_header<>& header,
                                   const std::string& peer) const {
  Request r;
  r.method = std::string(header.method_string());
  r.target = std::string(header.target());
  const auto q = r.target.find('?');
  // The split comes before decoding, so an encoded question mark stays in the path: /a%3Fb?x=1
  // gives the path /a?b and the query string x=1, which is kept undecoded.
  r.path = percent_decode(std::string_view(r.target).substr(0, q));
  if (q != std::string::npos) r.query_string = r.target.substr(q + 1);
  for (const auto& field : header) {
    r.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  r.peer = peer;
  r.local_host = local_host;
  return r;
}

asio::awaitable<bool> Server::Impl::write_response(beast::tcp_stream& stream, Response response,
                                                   unsigned version, bool keep_alive,
                                                   bool head_only) {
  http::response<http::string_body> res{static_cast<http::status>(response.status), version};
  for (auto& [name, value] : response.headers) {
    // The framing headers are computed here from the actual body; a copy from the handler could
    // contradict them.
    if (beast::iequals(name, "content-length") || beast::iequals(name, "transfer-encoding")) continue;
    // insert keeps repeated names, such as several Set-Cookie headers, where set would leave only
    // the last.
    res.insert(name, value);
  }
  res.keep_alive(keep_alive);
  if (head_only) {
    // A HEAD answer states the length the body would have but sends none: a 12-byte body gives
    // Content-Length 12 and no bytes after the header.
    res.content_length(response.body.size());
  } else {
    res.body() = std::move(response.body);
    res.prepare_payload();
  }
  stream.expires_after(options.read_timeout);
  auto [ec, n] = co_await http::async_write(stream, res, nothrow);
  co_return !ec;
}

asio::awaitable<void> Server::Impl::serve_connection(tcp::socket socket) {
  beast::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const std::string peer = ec ? std::string() : remote.address().to_string();
  beast::tcp_stream stream(std::move(socket));
  ++connections;
  struct Count {
    std::size_t& n;
    ~Count() { --n; }
  } count{connections};
  // The new connection is already counted: with a cap of 2, the third makes the count 3 and gets
  // the 503.
  if (connections > max_connections) {
    stream.expires_after(options.read_timeout);
    co_await write_response(stream, plain(503), 11, false, false);
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
    co_return;
  }
  // Lives across requests because a read may take in bytes of the next one; the parser, in
  // contrast, handles a single message and is made anew each round.
  beast::flat_buffer buffer;
  bool first = true;

  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
    // The body limit is the route's: it is known only once the header names the route.
    parser.body_limit(boost::none);
    // The first request must come within the read timeout; later ones on a kept-alive
    // connection within the idle timeout.
    stream.expires_after(first ? options.read_timeout : options.idle_timeout);
    first = false;
    auto [read_ec, header_bytes] = co_await http::async_read_header(stream, buffer, parser, nothrow);
    // No complete header exists here, hence the fixed version 11 (HTTP/1.1) in the answers. A
    // closed connection or a timeout gets no answer.
    if (read_ec) {
      if (read_ec == http::error::header_limit) {
        co_await write_response(stream, plain(431), 11, false, false);
      } else if (is_parse_error(read_ec)) {
        co_await write_response(stream, plain(400), 11, false, false);
      }
      break;
    }
    if (stopping) break;

    const auto& header = parser.get();
    const unsigned version = header.version();
    Request request = make_request(header, peer);
    if (options.check_host && !hosts->allows(header[http::field::host])) {
      // Before any other check, streams included: a name that is not the service's own is a page
      // of another site that had its name point here.
      Response response;
      co_await hop_to_pool(*pool, [&] { response = app.error_response(request, Refusal(421, reason_phrase(421))); });
      co_await write_response(stream, std::move(response), version, false, false);
      break;
    }
    if (beast::websocket::is_upgrade(header)) {
      co_await serve_websocket(stream, parser.release(), std::move(request));
      // Not a break: serve_websocket has closed the stream or moved it into a session, so the
      // closing steps after the loop must not run.
      co_return;
    }

    // Taken only once a header is in and released at the end of each round, so idle kept-alive
    // connections do not delay a shutdown.
    FlightGuard flight(*this);
    const std::size_t body_limit = app.body_limit_for(request);
    if (const auto length = parser.content_length(); length && *length > body_limit) {
      // Refused from the header alone: the body is never read, so the connection closes.
      Response response;
      co_await hop_to_pool(*pool, [&] { response = app.error_response(request, Refusal(413, reason_phrase(413))); });
      co_await write_response(stream, std::move(response), version, false, request.method == "HEAD");
      break;
    }
    // Such a client holds its body back until told to go on. This comes after the length check, so
    // a body declared too large gets 413 without being invited.
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      http::response<http::empty_body> cont{http::status::continue_, version};
      stream.expires_after(options.read_timeout);
      auto [cont_ec, cont_n] = co_await http::async_write(stream, cont, nothrow);
      if (cont_ec) break;
    }
    // Needed for bodies without a declared length, such as chunked ones, whose excess shows only
    // while reading.
    parser.body_limit(body_limit);
    stream.expires_after(options.read_timeout);
    auto [body_ec, body_bytes] = co_await http::async_read(stream, buffer, parser, nothrow);
    Response response;
    bool keep_alive = parser.get().keep_alive();
    if (body_ec == http::error::body_limit) {
      co_await hop_to_pool(*pool, [&] { response = app.error_response(request, Refusal(413, reason_phrase(413))); });
      keep_alive = false;  // the rest of the body is never read
    } else if (body_ec) {
      if (is_parse_error(body_ec)) co_await write_response(stream, plain(400), version, false, false);
      break;
    } else {
      request.body = std::move(parser.get().body());
      co_await hop_to_pool(*pool, [&] { response = app.handle(request); });
    }
    keep_alive = keep_alive && !stopping;
    const bool ok = co_await write_response(stream, std::move(response), version, keep_alive,
                                            request.method == "HEAD");
    if (!ok || !keep_alive) break;
  }
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.close();
}

asio::awaitable<void> Server::Impl::serve_websocket(beast::tcp_stream& stream,
                                                    http::request<http::string_body> upgrade,
                                                    Request request) {
  const unsigned version = upgrade.version();
  const WsHandler* handler = app.find_websocket(request);
  if (!handler) {
    // No WebSocket route: the ordinary HTTP answer (404 through the error handler).
    Response response;
    co_await hop_to_pool(*pool, [&] { response = app.handle(request); });
    co_await write_response(stream, std::move(response), version, false, false);
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.close();
    co_return;
  }

  // Held through the closing steps below, so shut_down waits for the handler and its final close.
  FlightGuard flight(*this);
  stream.expires_never();  // the WebSocket stream keeps its own timeouts
  auto session = std::make_shared<WsSessionImpl>(std::move(stream), std::move(upgrade),
                                                 std::move(request), *pool,
                                                 options.ws_message_limit, options.websocket, stopping);
  std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
  sessions.push_back(session);

  // co_await is not permitted inside a catch block, so the outcome is recorded and dealt with
  // afterwards.
  bool failed = false;
  try {
    co_await (*handler)(*session);
  } catch (...) {
    log_current_failure("websocket handler");
    failed = true;
  }
  if (failed) {
    // Once accepted, the peer can only be told by a WebSocket close code, 1011 for an internal
    // error; before that, the upgrade still awaits an HTTP status.
    if (session->accepted()) {
      co_await session->close(1011);
    } else {
      co_await session->refuse(500);
    }
  } else if (!session->answered()) {
    co_await session->refuse(403);  // returned without accepting: refused like a reject
  } else if (session->is_open()) {
    co_await session->close(1000);
  }
}

Server::Server(App& app, ServerOptions options)
    : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() {
  stop();
  // Destroying a joinable std::thread ends the process, so it is joined first. A thread cannot
  // join itself, hence the detach when this destructor runs on the stopper.
  if (impl_->stopper.joinable()) {
    if (impl_->stopper.get_id() == std::this_thread::get_id()) {
      impl_->stopper.detach();
    } else {
      impl_->stopper.join();
    }
  }
}

std::uint16_t Server::start() { return impl_->start(); }

void Server::wait() {
  std::unique_lock lock(impl_->mutex);
  // idle counts as done, so wait() on a server that was never started returns at once.
  impl_->state_cv.wait(lock, [&] {
    return impl_->state == Impl::State::stopped || impl_->state == Impl::State::idle;
  });
}

void Server::stop() { impl_->stop(); }

std::uint16_t Server::port() const { return impl_->port; }

bool Server::running() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::running;
}

}  // namespace fragtide::web
