/*
 * Talks to a server over real sockets in two ways. An HTTP request runs one coroutine on an
 * io_context of its own until it ends, then feeds the answer's cookies into the jar that the next
 * request draws on. A WebSocket keeps an io thread instead: its pending read fills a queue under a
 * mutex, while the test thread waits on that queue or posts writes and closes to the io thread.
 * The upgrade is finished before that thread starts.
 */
#include "support/test_client.hpp"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace fragtide::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto request_timeout = std::chrono::seconds(30);

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

bool has_header(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (beast::iequals(h.first, name)) return true;
  }
  return false;
}

// The parameters are taken by value because the coroutine body runs only later, inside ioc.run(),
// when references to the caller's temporaries could dangle.
asio::awaitable<HttpResult> exchange(std::string host, std::uint16_t port,
                                     http::request<http::string_body> req) {
  auto executor = co_await asio::this_coro::executor;
  beast::tcp_stream stream(executor);
  // Set once, so connecting, writing and reading share one budget of 30 seconds. The name lookup
  // does not go through the stream and is not bound by it.
  stream.expires_after(request_timeout);
  tcp::resolver resolver(executor);
  const auto endpoints =
      co_await resolver.async_resolve(host, std::to_string(port), asio::use_awaitable);
  co_await stream.async_connect(endpoints, asio::use_awaitable);
  co_await http::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may announce a Content-Length without sending a body; without this the read
  // would wait for those bytes.
  if (req.method() == http::verb::head) parser.skip(true);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  HttpResult result;
  auto& res = parser.get();
  result.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    // Repeated fields stay separate entries, which the cookie jar needs when an answer sets
    // several cookies.
    result.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  result.body = std::move(res.body());
  // The answer is complete by now, so an error here, such as a peer that has already closed, is
  // ignored.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return result;
}

}  // namespace

Json HttpResult::json() const { return Json::parse(body); }

std::optional<std::string> HttpResult::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    // The first match wins when a header is repeated; the others are found only in `headers`.
    if (beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

TestClient::TestClient(std::uint16_t port, std::string host) : host_(std::move(host)), port_(port) {}

HttpResult TestClient::get(const std::string& path, const HeaderList& headers) {
  return request("GET", path, "", headers);
}

HttpResult TestClient::post(const std::string& path, const Json& body, const HeaderList& headers) {
  return post_raw(path, body.dump(), "application/json", headers);
}

HttpResult TestClient::post_raw(const std::string& path, const std::string& body,
                                const std::string& content_type, const HeaderList& headers) {
  HeaderList all = headers;
  // A content type among the caller's headers wins over the argument, whatever its letter case.
  if (!has_header(all, "content-type")) all.emplace_back("Content-Type", content_type);
  return request("POST", path, body, all);
}

HttpResult TestClient::request(const std::string& method, const std::string& path,
                               const std::string& body, const HeaderList& headers) {
  http::request<http::string_body> req;
  req.version(11);
  const auto verb = http::string_to_verb(method);
  // Beast throws when verb::unknown is set as the method, so a method it does not know is sent as
  // its own text.
  if (verb == http::verb::unknown) {
    req.method_string(method);
  } else {
    req.method(verb);
  }
  req.target(path);
  req.set(http::field::host, host_ + ":" + std::to_string(port_));
  if (!origin.empty()) req.set(http::field::origin, origin);
  // A Cookie header from the caller replaces the whole jar for this request.
  if (!cookies_.empty() && !has_header(headers, "cookie")) req.set(http::field::cookie, cookie_header());
  // insert keeps fields of the same name side by side, so a test can send one header twice.
  for (const auto& [name, value] : headers) req.insert(name, value);
  req.body() = body;
  // Sets Content-Length. POST and PUT get it for an empty body too, as Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT") req.prepare_payload();
  req.keep_alive(false);

  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, exchange(host_, port_, std::move(req)), asio::use_future);
  // Returns once the coroutine has ended, so the future is ready; get() then rethrows whatever the
  // exchange threw.
  ioc.run();
  HttpResult result = future.get();

  // Cookie jar: Set-Cookie stores, an empty value or Max-Age=0 removes.
  for (const auto& [name, value] : result.headers) {
    if (!beast::iequals(name, "set-cookie")) continue;
    const std::string_view line = value;
    // Traced: for sid="a=b"; Path=/ the pair is sid="a=b", the first equals sign splits off the
    // key sid, and without its quotes the value is a=b.
    const std::string_view pair = line.substr(0, line.find(';'));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string key = trim(pair.substr(0, eq));
    std::string val = trim(pair.substr(eq + 1));
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    if (val.empty() || line.find("Max-Age=0") != std::string_view::npos) {
      cookies_.erase(key);
    } else {
      cookies_[key] = val;
    }
  }
  return result;
}

std::optional<std::string> TestClient::cookie(const std::string& name) const {
  const auto it = cookies_.find(name);
  if (it == cookies_.end()) return std::nullopt;
  return it->second;
}

void TestClient::set_cookie(const std::string& name, const std::string& value) {
  cookies_[name] = value;
}

void TestClient::clear_cookies() { cookies_.clear(); }

std::string TestClient::cookie_header() const {
  std::string out;
  // The map is ordered by name: cookies b=2 and a=1 give "a=1; b=2".
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name + "=" + value;
  }
  return out;
}

// The connection runs on its own io thread: one read is always pending (answering pings and
// the server's close frame), and send/close are posted to that thread and awaited.
struct TestWebSocket::Impl {
  asio::io_context ioc;
  // Keeps run() from returning after the read chain has ended, so that posted operations still
  // find a running thread.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buffer;
  std::thread thread;

  // Guards messages, closed and close_code, which both threads use. The stream and the buffer
  // belong to the io thread once it runs.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> messages;
  bool closed = false;
  int close_code = 0;

  void read_next() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      std::lock_guard lock(mutex);
      // An error ends the chain of reads. Messages already queued stay readable, and close_code
      // stays 0 if the connection dropped without a close frame.
      if (ec) {
        closed = true;
        if (ec == websocket::error::closed) close_code = ws.reason().code;
        cv.notify_all();
        return;
      }
      messages.push_back(beast::buffers_to_string(buffer.data()));
      // Without this the next message would be appended to the one just queued.
      buffer.consume(buffer.size());
      cv.notify_all();
      // Started only from the finished read's handler, because Beast allows just one read at a
      // time on a stream.
      read_next();
    });
  }

  // Runs op on the io thread and waits for the error code it reports.
  template <class Op>
  beast::error_code on_io(Op op) {
    // Shared with the handler, so that one finishing after the time-out below still has a promise
    // to set. Calling on_io from the io thread would make it wait for itself.
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto future = done->get_future();
    asio::post(ioc, [op = std::move(op), done]() mutable { op(done); });
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      return asio::error::timed_out;
    }
    return future.get();
  }
};

TestWebSocket::TestWebSocket() : impl_(std::make_unique<Impl>()) {}

TestWebSocket::~TestWebSocket() {
  // No thread exists when connect() threw before starting it, and then there is nothing to stop.
  if (!impl_->thread.joinable()) return;
  // Closing the socket makes the pending read fail, and resetting the guard removes the last work,
  // so run() returns. Both must come before join(), which would otherwise wait forever.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
  impl_->work.reset();
  impl_->thread.join();
}

std::unique_ptr<TestWebSocket> TestWebSocket::connect(std::uint16_t port, const std::string& path,
                                                      const HeaderList& headers) {
  std::unique_ptr<TestWebSocket> client(new TestWebSocket());
  Impl& impl = *client->impl_;
  beast::get_lowest_layer(impl.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  // The handshake applies the decorator to its request, so it has to be set first.
  impl.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  websocket::response_type response;
  beast::error_code ec;
  impl.ws.handshake(response, "127.0.0.1:" + std::to_string(port), path, ec);
  // The server answered with plain HTTP: a 403, for example, is thrown as WsRefused with status
  // 403.
  if (ec == websocket::error::upgrade_declined) throw WsRefused(static_cast<int>(response.result_int()));
  if (ec) throw std::system_error(std::error_code(ec), "websocket handshake");
  impl.ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  // Queued before the thread starts, so the two threads never use the stream at the same moment
  // here.
  impl.read_next();
  impl.thread = std::thread([&impl] { impl.ioc.run(); });
  return client;
}

std::optional<std::string> TestWebSocket::read(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  impl_->cv.wait_for(lock, timeout, [&] { return !impl_->messages.empty() || impl_->closed; });
  // The queue is checked rather than `closed`, so messages that arrived before the close are still
  // handed out.
  if (impl_->messages.empty()) return std::nullopt;
  std::string message = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return message;
}

void TestWebSocket::send(const std::string& text) {
  // The write needs the text until it completes, which may be after send() has given up waiting;
  // the handler holds a reference for that long.
  auto message = std::make_shared<std::string>(text);
  const auto ec = impl_->on_io([impl = impl_.get(), message](auto done) {
    impl->ws.text(true);
    impl->ws.async_write(asio::buffer(*message), [done, message](beast::error_code e, std::size_t) {
      done->set_value(e);
    });
  });
  if (ec) throw std::system_error(std::error_code(ec), "websocket send");
}

void TestWebSocket::close() {
  {
    // The lock is released before on_io, since the read handler takes the same mutex on the thread
    // that must carry out the close.
    std::lock_guard lock(impl_->mutex);
    if (impl_->closed) return;
  }
  impl_->on_io([impl = impl_.get()](auto done) {
    impl->ws.async_close(websocket::close_code::normal,
                         [done](beast::error_code e) { done->set_value(e); });
  });
  std::unique_lock lock(impl_->mutex);
  // The pending read reports the end, and with it the close code. If that takes over 5 seconds,
  // the line below marks the connection closed anyway, so a later read() does not wait.
  impl_->cv.wait_for(lock, std::chrono::seconds(5), [&] { return impl_->closed; });
  impl_->closed = true;
}

bool TestWebSocket::closed() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->closed;
}

int TestWebSocket::close_code() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->close_code;
}

}  // namespace fragtide::testing
