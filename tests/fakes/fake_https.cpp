/*
 * Runs a small HTTPS server on the loopback address that picks its answers by path. One thread
 * accepts connections and gives each its own thread, which reads a single request, records it,
 * builds the answer, writes it and closes. The recorded requests and registered answers are shared
 * with the calling threads under one mutex. Destruction sets a stop flag, wakes waiting threads
 * and joins them all.
 */
#include "fakes/fake_https.hpp"


#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "support/system.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"

namespace fragtide::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

class FakeHttps::Impl {
 public:
  // Port 0 lets the system choose a free port, which port() then reads back from the acceptor.
  explicit Impl(const std::vector<std::string>& host_names)
      : tls_(testing::make_test_tls(host_names)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ca_ = tls_.write_cert(dir_.path() / "fake-https-ca.pem");
    ctx_.use_certificate_chain(asio::buffer(tls_.cert_pem));
    ctx_.use_private_key(asio::buffer(tls_.key_pem), asio::ssl::context::pem);
    // Started in the constructor's body, when all members exist, including connections_, which is
    // declared last and used by the loop.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      // The flag changes under the mutex so that a thread about to wait in pause cannot miss it.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    try {
      tcp::socket poke(io_);
      // accept blocks without looking at the flag, so a connection from here wakes it. The loop
      // then sees stopping_ and returns without serving it.
      poke.connect(acceptor_.local_endpoint());
    } catch (const std::exception&) {
    }
    // The accept thread goes first because it alone adds to connections_; after this join the list
    // no longer changes.
    accept_thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  mutable std::mutex mutex_;
  std::map<std::string, std::function<HttpsAnswer(const HttpsRequest&)>> answers_;
  std::map<std::string, int> hits_;
  std::map<std::string, std::map<std::string, std::string>> headers_;
  std::map<std::string, std::string> bodies_;
  testing::TempDir dir_;
  testing::TestTls tls_;
  std::filesystem::path ca_;

 private:
  // Waits up to `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // wait_for returns the predicate's value, so a stop that came before the wait also ends it at
    // once.
    return !wake_.wait_for(lock, d, [this] { return stopping_; });
  }

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mutex_);
      // Tested before the error code, so a failed accept during shutdown ends the loop instead of
      // repeating it.
      if (stopping_) return;
      if (ec) continue;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    testing::set_receive_timeout(socket, std::chrono::seconds(10));
    try {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx_);
      stream.handshake(asio::ssl::stream_base::server);
      beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      bhttp::read(stream, buffer, request);
      const std::string target(request.target());
      // Answers and records are keyed without the query: "/a?b=1" becomes "/a". Without a "?" find
      // gives npos and substr keeps the whole target.
      const std::string path = target.substr(0, target.find('?'));
      std::function<HttpsAnswer(const HttpsRequest&)> make;
      HttpsRequest seen_request{std::string(request.method_string()), target, {}, request.body()};
      {
        std::lock_guard lock(mutex_);
        ++hits_[path];
        bodies_[path] = request.body();
        auto& seen = headers_[path];
        // Only the latest request's headers are kept for a path. Names are put in lower case so
        // lookups need not care how the client wrote them; of repeated fields the last value
        // stays.
        seen.clear();
        for (const auto& field : request) {
          std::string name(field.name_string());
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          seen[name] = std::string(field.value());
        }
        seen_request.headers = seen;
        // The function is copied so it can run after the lock is released. A handler may then call
        // methods that take this mutex, and a slow one does not hold up other connections.
        if (auto it = answers_.find(path); it != answers_.end()) make = it->second;
      }
      HttpsAnswer a = make ? make(seen_request) : HttpsAnswer{404, {{"Content-Type", "text/plain"}}, "not found"};
      // The delay holds back the whole answer, status line included. A stop during it drops the
      // connection without an answer.
      if (a.delay.count() > 0 && !pause(a.delay)) return;
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " Answer\r\n";
      for (const auto& [name, value] : a.headers) head += name + ": " + value + "\r\n";
      head += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(stream, asio::buffer(head));
      if (a.trickle.count() == 0) {
        asio::write(stream, asio::buffer(a.body));
      } else {
        // The head has gone out at once, and each body byte waits its turn: 5 bytes at 100 ms take
        // at least 500 ms.
        for (char c : a.body) {
          if (!pause(a.trickle)) return;
          asio::write(stream, asio::buffer(&c, 1));
        }
      }
      boost::system::error_code ec;
      // The error code is ignored, since a client that has already closed its side is no failure.
      stream.shutdown(ec);
    } catch (const std::exception&) {
      // The client gave up (a limit, a refused certificate): nothing more to send.
    }
  }

  asio::io_context io_;
  asio::ssl::context ctx_{asio::ssl::context::tls_server};
  tcp::acceptor acceptor_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread accept_thread_;
  std::list<std::thread> connections_;
};

FakeHttps::FakeHttps(std::vector<std::string> host_names) : impl_(std::make_unique<Impl>(host_names)) {}
FakeHttps::~FakeHttps() = default;

std::uint16_t FakeHttps::port() const { return impl_->port(); }
std::string FakeHttps::base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
const std::filesystem::path& FakeHttps::ca_file() const { return impl_->ca_; }
std::string FakeHttps::connect_to(const std::string& host) const {
  // For the host "a.test" and port 40123, connections meant for port 443 of that host are directed
  // to loopback port 40123.
  return host + ":443:127.0.0.1:" + std::to_string(port());
}

void FakeHttps::answer(const std::string& path, HttpsAnswer answer) {
  // The answer is captured by value and copied for each request. This form and the next both end
  // in the request-taking overload, the only one that stores anything.
  this->answer(path, std::function<HttpsAnswer()>([answer] { return answer; }));
}

void FakeHttps::answer(const std::string& path, std::function<HttpsAnswer()> make) {
  answer(path, std::function<HttpsAnswer(const HttpsRequest&)>(
                   [make = std::move(make)](const HttpsRequest&) { return make(); }));
}

void FakeHttps::answer(const std::string& path, std::function<HttpsAnswer(const HttpsRequest&)> make) {
  std::lock_guard lock(impl_->mutex_);
  // Replaces an earlier answer for the path. A request that has already copied the old function
  // still finishes with it.
  impl_->answers_[path] = std::move(make);
}

int FakeHttps::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex_);
  // find is used so that asking about a path never requested adds no entry.
  const auto it = impl_->hits_.find(path);
  return it == impl_->hits_.end() ? 0 : it->second;
}

std::map<std::string, std::string> FakeHttps::last_headers(const std::string& path) const {
  std::lock_guard lock(impl_->mutex_);
  const auto it = impl_->headers_.find(path);
  // Returned as a copy, so the caller can read it after the lock is gone while new requests change
  // the map.
  return it == impl_->headers_.end() ? std::map<std::string, std::string>{} : it->second;
}

}  // namespace fragtide::fakes

namespace fragtide::fakes {

std::string FakeHttps::last_body(const std::string& path) const {
  std::lock_guard lock(impl_->mutex_);
  const auto it = impl_->bodies_.find(path);
  // A path never requested and a request with an empty body both give an empty string; hits tells
  // them apart.
  return it == impl_->bodies_.end() ? std::string{} : it->second;
}

}  // namespace fragtide::fakes
