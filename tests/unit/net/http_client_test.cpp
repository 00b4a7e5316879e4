// The outgoing HTTP client against real local servers (plain and TLS): what arrives at the
// server, what comes back, and each way a request can fail, with the failure's kind.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "net/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "support/system.hpp"

namespace fragtide::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using ServerRequest = bhttp::request<bhttp::string_body>;
using Clock = std::chrono::steady_clock;

// The raw bytes of one answer; the connection is closed after it.
std::string reply(int status, const std::vector<std::string>& headers = {}, const std::string& body = {},
                  bool content_length = true) {
  // The reason phrase is arbitrary, since a client has to go by the number.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " Whatever\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // Turned off when the caller supplies its own length, as for HEAD, or uses chunked framing,
  // which must not come with a length.
  if (content_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n" + body;
  return out;
}

// An answer sent in pieces, each after its pause.
using Pieces = std::vector<std::pair<std::chrono::milliseconds, std::string>>;

// A one-request-per-connection server on a loopback address. The handler returns the raw answer,
// or nullopt to keep the connection open without answering until the server goes away; a paced
// handler returns the answer in pieces.
class TestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const ServerRequest&)>;
  using PacedHandler = std::function<Pieces(const ServerRequest&)>;

  // Leaves the plain handler empty; exchange() looks at paced_ first, so the two kinds never mix.
  explicit TestServer(PacedHandler paced) : TestServer(Handler(), std::move(paced), nullptr, "127.0.0.1") {}

  explicit TestServer(Handler handler, const testing::TestTls* tls = nullptr, const char* address = "127.0.0.1")
      : TestServer(std::move(handler), PacedHandler(), tls, address) {}

 private:
  TestServer(Handler handler, PacedHandler paced, const testing::TestTls* tls, const char* address)
      : handler_(std::move(handler)),
        paced_(std::move(paced)),
        acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)) {
    // Set up before the accept thread starts, because serve() reads tls_ without taking the mutex.
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(asio::buffer(tls->cert_pem));
      tls_->use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem);
    }
    // Comes last, as the loop uses the other members as soon as it runs.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

 public:
  ~TestServer() {
    {
      // The flag changes under the mutex so that a thread which has just checked it, but does not
      // wait yet, cannot miss the wake-up.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    // Unblocks the accept call with a connection of our own.
    try {
      tcp::socket poke(ioc_);
      poke.connect(acceptor_.local_endpoint());
    } catch (const std::exception&) {
    }
    // The accept thread is the one that adds to connections_, so once it has ended the vector can
    // be walked without the lock. The connection threads end because stopping_ releases their
    // waits and reads have a time limit.
    accept_thread_.join();
    for (auto& t : connections_) t.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    // The scheme follows from whether a certificate was given, so a test can switch to TLS without
    // changing its paths.
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port()) + path;
  }
  // Returns a copy made under the lock, because connection threads may still be appending.
  std::vector<ServerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void accept_loop() {
    for (;;) {
      tcp::socket socket(ioc_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      // Taken after accept returns, not before: holding it while blocked would keep the destructor
      // from setting stopping_. The destructor's own connection ends up here and is dropped by the
      // next check.
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (ec) continue;
      // One thread per connection, so a request left without an answer does not hold up the next
      // one. The lambda is mutable because it moves the socket on into serve().
      connections_.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
    }
  }

  void serve(tcp::socket socket) {
    // A client that vanishes mid-request must not keep this thread forever.
    fragtide::testing::set_receive_timeout(socket, std::chrono::seconds(10));
    try {
      if (!tls_) {
        exchange(socket);
        boost::system::error_code ec;
        // Ends the stream after the answer; an error only means that the client closed first.
        socket.shutdown(tcp::socket::shutdown_send, ec);
        return;
      }
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls_);
      // Throws when the client breaks off the handshake, so such a connection never shows up in
      // requests().
      stream.handshake(asio::ssl::stream_base::server);
      exchange(stream);
      boost::system::error_code ec;
      stream.shutdown(ec);
    } catch (const std::exception&) {
      // The client gave up or refused the certificate: nothing to answer.
    }
  }

  template <class Stream>
  void exchange(Stream& stream) {
    // A template so that the plain socket and the TLS stream share one exchange.
    beast::flat_buffer buffer;
    ServerRequest request;
    bhttp::read(stream, buffer, request);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the answer is written, so a test whose http_request() has returned an
      // answer finds its request in requests().
      requests_.push_back(request);
    }
    if (paced_) {
      for (const auto& [pause, bytes] : paced_(request)) {
        std::unique_lock lock(mutex_);
        // Waits on the condition instead of sleeping, so the destructor can cut a long pause
        // short; true means the server is stopping.
        if (wake_.wait_for(lock, pause, [this] { return stopping_; })) return;
        // Released before the write, which may block, so that requests() and the other threads can
        // go on.
        lock.unlock();
        asio::write(stream, asio::buffer(bytes));
      }
      return;
    }
    const std::optional<std::string> answer = handler_(request);
    if (!answer) {
      std::unique_lock lock(mutex_);
      // Returning at once would close the socket, and the client would see a broken connection
      // instead of the silence that the timeout tests need.
      wake_.wait(lock, [this] { return stopping_; });
      return;
    }
    asio::write(stream, asio::buffer(*answer));
  }

  Handler handler_;
  PacedHandler paced_;
  // Must stay declared before acceptor_, which is built from it and destroyed first.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  // Empty means a plain HTTP server; serve() and url() both decide by it.
  std::optional<asio::ssl::context> tls_;
  // Guards stopping_, requests_ and connections_. It is mutable because requests() is const and
  // still locks.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<ServerRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread accept_thread_;
};

// Gives each request a 5 second limit, so a hang becomes a failure instead of blocking the run.
// Tests of the time limits set their own.
HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = 5000ms;
  return r;
}

// Runs the request expecting a failure; returns its kind.
TransportFailure failure_of(const HttpRequest& request) {
  try {
    http_request(request);
  } catch (const TransportError& e) {
    // The message has to start with the failure's name, as in "Timeout: after 5 ms".
    EXPECT_EQ(std::string(e.what()).rfind(std::string(e.type_name()), 0), 0u) << e.what();
    return e.kind();
  }
  ADD_FAILURE() << "request to " << request.url << " succeeded";
  // Just a value to return; the line above has already failed the test.
  return TransportFailure::network;
}

// gzip of `data` with stored (uncompressed) deflate blocks: valid for any decoder, and needs no
// compression library in the test.
std::string gzip_stored(const std::string& data) {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // One step per bit of the reflected CRC-32 that gzip uses. The table then lets the loop below
    // take a whole byte at a time.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  // The CRC starts with all bits set and is inverted at the end, as gzip requires; without either
  // step a decoder would reject the trailer.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char ch : data) crc = table[(crc ^ ch) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  // The gzip trailer stores its two numbers with the lowest byte first.
  const auto le32 = [](std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  // The length is given because the header contains zero bytes, and a plain C string would end at
  // the first one.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  // Runs at least once, so empty data still gets its one final block of length 0.
  do {
    // A stored block has a 16-bit length, so it holds at most 65535 bytes: 50000 bytes fit in one
    // block, 70000 become 65535 and 4465.
    const std::size_t n = std::min<std::size_t>(data.size() - pos, 65535);
    const bool last = pos + n == data.size();
    // The lowest bit marks the last block, and the zero bits above it say that the block is
    // stored.
    out.push_back(last ? 1 : 0);
    const auto len = static_cast<std::uint16_t>(n);
    // Each length is followed by its complement as a check. For 50000, which is 0xC350, that is
    // 0x3CAF, so the four bytes are 50 C3 AF 3C.
    const auto nlen = static_cast<std::uint16_t>(~len);
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(nlen & 0xFF));
    out.push_back(static_cast<char>(nlen >> 8));
    out.append(data, pos, n);
    pos += n;
  } while (pos < data.size());
  // The trailer covers the uncompressed data: first its CRC, then its size.
  le32(out, crc);
  le32(out, static_cast<std::uint32_t>(data.size()));
  return out;
}

// Sets environment variables for one scope and puts the old values back.
class EnvOverride {
 public:
  // A null value removes the variable. The old one is copied into a string, because the pointer
  // from getenv may not survive the change.
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      fragtide::testing::set_env(name, value);
    } else {
      fragtide::testing::unset_env(name);
    }
  }
  ~EnvOverride() {
    // Goes backwards so that a name set twice ends with the value it had before the first change.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        fragtide::testing::set_env(it->first, *it->second);
      } else {
        fragtide::testing::unset_env(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClient, SendsMethodHeadersAndBodyAsGiven) {
  TestServer server([](const ServerRequest& r) {
    // The HEAD answer announces 5 bytes and sends none. The automatic length is off there, as it
    // would add a second header saying 0.
    return r.method() == bhttp::verb::head ? reply(200, {"Content-Length: 5"}, "", false) : reply(200, {}, "ok");
  });
  {
    HttpRequest r = get(server.url("/room?id=7"));
    r.headers = {{"User-Agent", "fragtide-test"}, {"X-Token", "abc"}, {"Cookie", "a=1; b=2"}};
    const HttpResponse response = http_request(r);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "ok");
  }
  struct Case {
    std::string method;
    std::string body;
  };
  // DELETE stands for a request with no body, and POST is the one case that sets a content type.
  const std::vector<Case> cases = {{"POST", R"({"x":1})"}, {"PUT", "put body"}, {"DELETE", ""}, {"PATCH", "p"}};
  for (const auto& c : cases) {
    HttpRequest r = get(server.url("/m"));
    r.method = c.method;
    r.body = c.body;
    if (c.method == "POST") r.headers = {{"Content-Type", "application/json"}};
    EXPECT_EQ(http_request(r).body, "ok") << c.method;
  }
  {
    HttpRequest r = get(server.url("/h"));
    r.method = "HEAD";
    const HttpResponse response = http_request(r);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.header("content-length"), "5");
  }

  const auto seen = server.requests();
  // One GET, four cases and one HEAD make 6. The requests ran one after another, so case i is at
  // seen[1 + i].
  ASSERT_EQ(seen.size(), 1 + cases.size() + 1);
  EXPECT_EQ(seen[0].method(), bhttp::verb::get);
  EXPECT_EQ(seen[0].target(), "/room?id=7");
  EXPECT_EQ(seen[0]["User-Agent"], "fragtide-test");
  EXPECT_EQ(seen[0]["X-Token"], "abc");
  EXPECT_EQ(seen[0]["Cookie"], "a=1; b=2");
  EXPECT_EQ(seen[0].count(bhttp::field::accept_encoding), 0u);  // none offered unless asked
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& s = seen[1 + i];
    EXPECT_EQ(s.method_string(), cases[i].method);
    EXPECT_EQ(s.body(), cases[i].body) << cases[i].method;
    // Only what the caller set: libcurl's default form type and Expect are not added.
    EXPECT_EQ(s[bhttp::field::content_type], cases[i].method == "POST" ? "application/json" : "") << cases[i].method;
    EXPECT_EQ(s.count(bhttp::field::expect), 0u);
  }
  EXPECT_EQ(seen.back().method(), bhttp::verb::head);
}

TEST(HttpClient, ResponseKeepsFinalHeadersLowerCasedAndAnyStatus) {
  // The paths without a special answer get the interim response and the cookies.
  TestServer server([](const ServerRequest& r) -> std::optional<std::string> {
    if (r.target() == "/limited") return reply(429, {"Retry-After: 30"}, "slow down");
    if (r.target() == "/broken") return reply(500, {}, "oops");
    if (r.target() == "/missing") return reply(404);
    // An interim 100 before the real answer: its headers must not show up.
    return "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n" +
           reply(200, {"Set-Cookie: a=1; Path=/", "X-Padded:   spaced value  ", "SET-COOKIE: b=2", "Content-Type: text/plain"},
                 "body");
  });
  const HttpResponse response = http_request(get(server.url("/cookies")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "body");
  // The server wrote the name in two spellings. Both belong to the same header, and the values
  // stay separate and in order.
  EXPECT_EQ(response.headers_named("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_EQ(response.header("x-padded"), "spaced value");
  EXPECT_EQ(response.header("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(response.header("x-interim"), "");
  // An absent header reads as an empty string, not as an error.
  EXPECT_EQ(response.header("absent"), "");
  ASSERT_FALSE(response.headers.empty());
  for (const auto& [name, value] : response.headers) {
    EXPECT_EQ(std::count_if(name.begin(), name.end(), [](unsigned char c) { return std::isupper(c); }), 0) << name;
  }
  EXPECT_EQ(response.headers.front().first, "set-cookie");  // order as received

  const HttpResponse limited = http_request(get(server.url("/limited")));
  // An error status is still an answer, so http_request() returns it with its headers and body;
  // require_status() is the call that turns it into a failure.
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.header("retry-after"), "30");
  EXPECT_EQ(limited.body, "slow down");
  EXPECT_EQ(http_request(get(server.url("/broken"))).status, 500);
  EXPECT_EQ(http_request(get(server.url("/missing"))).status, 404);
}

TEST(HttpClient, DecodesOfferedCodingsAndEnforcesTheBodyLimit) {
  const std::string text(50000, 'z');
  TestServer server([&](const ServerRequest& r) -> std::optional<std::string> {
    // Compresses whether or not the client offered it, so what the client does with the body
    // depends on its accept_encoding alone.
    if (r.target() == "/gzip") return reply(200, {"Content-Encoding: gzip"}, gzip_stored(text));
    if (r.target() == "/chunked") {
      // No length announced: the limit must hold while the body streams in.
      std::string chunks;
      // 3e8 is 1000 in hexadecimal, so 20 chunks carry 20000 bytes; the chunk of size 0 ends the
      // body.
      for (int i = 0; i < 20; ++i) chunks += "3e8\r\n" + std::string(1000, 'c') + "\r\n";
      return reply(200, {"Transfer-Encoding: chunked"}, chunks + "0\r\n\r\n", false);
    }
    return reply(200, {}, std::string(1000, 'x'));
  });
  {
    HttpRequest r = get(server.url("/gzip"));
    r.accept_encoding = "gzip, deflate";
    const HttpResponse response = http_request(r);
    EXPECT_EQ(response.body, text);
    EXPECT_EQ(server.requests().back()[bhttp::field::accept_encoding], "gzip, deflate");
  }
  {
    // Not offered: the body comes back as sent.
    const HttpResponse raw = http_request(get(server.url("/gzip")));
    EXPECT_EQ(raw.body, gzip_stored(text));
  }
  {
    HttpRequest r = get(server.url("/gzip"));
    r.accept_encoding = "gzip";
    r.max_body = text.size() - 1;  // the decoded size counts
    EXPECT_EQ(failure_of(r), TransportFailure::too_large);
  }
  {
    HttpRequest r = get(server.url("/exact"));
    // The limit is inclusive: a body of 1000 bytes passes at 1000 and fails at 999.
    r.max_body = 1000;
    EXPECT_EQ(http_request(r).body.size(), 1000u);
    r.max_body = 999;
    EXPECT_EQ(failure_of(r), TransportFailure::too_large);
  }
  {
    HttpRequest r = get(server.url("/chunked"));
    // Crossed in the sixth chunk, long before the end of the body.
    r.max_body = 5000;
    EXPECT_EQ(failure_of(r), TransportFailure::too_large);
    // Exactly the size of the data, so the chunk framing must not count towards the limit.
    r.max_body = 20000;
    EXPECT_EQ(http_request(r).body, std::string(20000, 'c'));
  }
}

TEST(HttpClient, SilentServerEndsInTimeoutOrCancel) {
  TestServer server([](const ServerRequest&) { return std::nullopt; });
  {
    HttpRequest r = get(server.url("/silent"));
    r.timeout = 300ms;
    const auto started = Clock::now();
    EXPECT_EQ(failure_of(r), TransportFailure::timeout);
    // Far above the 300 ms limit, so a slow machine passes and a client that ignores the limit
    // does not.
    EXPECT_LT(Clock::now() - started, 10s);
  }
  {
    std::atomic<bool> cancel{false};
    HttpRequest r = get(server.url("/silent"));
    r.timeout = 60000ms;
    // The request holds a pointer, so the flag has to outlive each call that uses r.
    r.cancel = &cancel;
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancel = true;
    });
    const auto started = Clock::now();
    EXPECT_EQ(failure_of(r), TransportFailure::cancelled);
    EXPECT_LT(Clock::now() - started, 10s);  // well before the request's own timeout
    canceller.join();
    // Already set: the request does not start.
    const auto before = server.requests().size();
    EXPECT_EQ(failure_of(r), TransportFailure::cancelled);
    EXPECT_EQ(server.requests().size(), before);
  }
}

TEST(HttpClient, StalledAnswerEndsBeforeTheOverallTimeout) {
  TestServer server([](const ServerRequest&) { return std::nullopt; });
  HttpRequest r = get(server.url("/stalled"));
  // The overall limit is 30 seconds, so ending within 10 shows that the stall time of 1 second
  // took effect, even though no byte ever arrived.
  r.timeout = 30000ms;
  r.stall_timeout = 1000ms;
  const auto started = Clock::now();
  EXPECT_EQ(failure_of(r), TransportFailure::timeout);
  EXPECT_LT(Clock::now() - started, 10s);
}

// A burst followed by silence must fail once the silence passes the stall time, although the
// average rate over the last seconds is still high; a steady trickle with short gaps passes.
TEST(HttpClient, StallTimeCountsFromTheLastByte) {
  // Announces 2048 bytes, the total that each of the three answers below would deliver if the
  // client waited long enough.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n";
  TestServer server(TestServer::PacedHandler([&](const ServerRequest& r) -> Pieces {
    // The second piece comes after 2.5 seconds of silence, well past the stall time of 1 second.
    if (r.target() == "/burst-then-silence") return {{0ms, head + std::string(1024, 'a')}, {2500ms, std::string(1024, 'b')}};
    if (r.target() == "/silent-after-headers") return {{0ms, head}, {2500ms, std::string(2048, 'h')}};
    Pieces trickle{{0ms, head}};
    // Eight pieces of 256 bytes make 2048. They take about 2.4 seconds in all, longer than the
    // stall time, but no gap exceeds about 300 ms.
    for (int i = 0; i < 8; ++i) trickle.emplace_back(300ms, std::string(256, 't'));
    return trickle;
  }));
  for (const char* path : {"/burst-then-silence", "/silent-after-headers"}) {
    HttpRequest r = get(server.url(path));
    r.timeout = 30000ms;
    r.stall_timeout = 1000ms;
    EXPECT_EQ(failure_of(r), TransportFailure::timeout) << path;
  }
  HttpRequest steady = get(server.url("/trickle"));
  steady.timeout = 30000ms;
  steady.stall_timeout = 1000ms;
  EXPECT_EQ(http_request(steady).body, std::string(2048, 't'));
}

TEST(HttpClient, ConnectToOverridesKeepTheUrlAndItsTlsName) {
  const testing::TestTls tls = testing::make_test_tls({"cdn.example.test"});
  testing::TempDir dir;
  // Echoes the Host header, so the response body shows which name the client sent.
  TestServer server([](const ServerRequest& request) { return reply(200, {}, std::string(request[bhttp::field::host])); }, &tls);
  const std::string port = std::to_string(server.port());
  HttpRequest r = get("https://cdn.example.test/pic.png");
  r.ca_file = tls.write_cert(dir.path() / "ca.pem").string();
  // The first entry is for another host and must be passed over; the second sends this host's port
  // 443 to the test server.
  r.connect_to = {"other.example.test:443:127.0.0.1:1", "cdn.example.test:443:127.0.0.1:" + port};
  // The name from the URL, not the address connected to. It has no port because 443 is the default
  // for https.
  EXPECT_EQ(http_request(r).body, "cdn.example.test");

  // The certificate does not name this host: the override changes the connection, not the check.
  r.url = "https://elsewhere.example.test/pic.png";
  r.connect_to = {"elsewhere.example.test:443:127.0.0.1:" + port};
  EXPECT_EQ(failure_of(r), TransportFailure::tls_failed);

  const auto env = [](const std::string& name) -> std::optional<std::string> {
    // The spaces and the empty entry between the two commas must not reach the result.
    if (name == "FRAGTIDE_CONNECT_TO") return " a.test:443:127.0.0.1:8443 ,, b.test:443:127.0.0.1:9443";
    return std::nullopt;
  };
  EXPECT_EQ(connect_to_from_environment(env),
            (std::vector<std::string>{"a.test:443:127.0.0.1:8443", "b.test:443:127.0.0.1:9443"}));
  EXPECT_TRUE(connect_to_from_environment([](const std::string&) { return std::optional<std::string>(); }).empty());
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAsked) {
  TestServer server([](const ServerRequest& r) -> std::optional<std::string> {
    if (r.target() == "/old") return reply(302, {"Location: /new", "X-Hop: first"});
    if (r.target() == "/loop") return reply(301, {"Location: /loop"});
    if (r.target() == "/to-file") return reply(302, {"Location: file:///etc/passwd"});
    return reply(200, {"X-Final: yes"}, "landed");
  });
  const HttpResponse stay = http_request(get(server.url("/old")));
  EXPECT_EQ(stay.status, 302);
  EXPECT_EQ(stay.header("location"), "/new");
  // The 302 itself came back and /new was never requested.
  EXPECT_EQ(server.requests().size(), 1u);

  HttpRequest r = get(server.url("/old"));
  r.follow_redirects = true;
  const HttpResponse moved = http_request(r);
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(moved.body, "landed");
  EXPECT_EQ(moved.header("x-final"), "yes");
  EXPECT_EQ(moved.header("x-hop"), "");  // headers of the final answer only
  EXPECT_EQ(moved.header("location"), "");

  r.url = server.url("/loop");
  const auto before = server.requests().size();
  EXPECT_EQ(failure_of(r), TransportFailure::network);
  // The limit on redirects is what ends the loop: 1 + 5 = 6 requests.
  EXPECT_EQ(server.requests().size() - before, 6u);  // the first request and at most 5 redirects

  r.url = server.url("/to-file");
  // The scheme rule holds for redirect targets too, so a server cannot lead the client to a local
  // file.
  EXPECT_EQ(failure_of(r), TransportFailure::invalid_url);
}

TEST(HttpClient, VerifiesTlsAgainstSystemStoreAndExtraAnchors) {
  const testing::TestTls tls = testing::make_test_tls();
  testing::TempDir dir;
  const std::string ca = tls.write_cert(dir.path() / "ca.pem").string();
  TestServer server([](const ServerRequest&) { return reply(200, {}, "secret"); }, &tls);

  EXPECT_EQ(failure_of(get(server.url("/"))), TransportFailure::tls_failed);  // self-signed, not trusted

  HttpRequest trusted = get(server.url("/"));
  trusted.ca_file = ca;
  EXPECT_EQ(http_request(trusted).body, "secret");
  // The same server and certificate under its other name; both names have to pass.
  trusted.url = server.url("/", "localhost");
  EXPECT_EQ(http_request(trusted).body, "secret");

  HttpRequest missing = get(server.url("/"));
  // An unreadable anchor file has to fail the request, not fall back quietly to the system store.
  missing.ca_file = (dir.path() / "absent.pem").string();
  EXPECT_EQ(failure_of(missing), TransportFailure::tls_failed);

  // The certificate names 127.0.0.1 and localhost; reached under another address it must fail.
  std::optional<TestServer> other;
  try {
    other.emplace([](const ServerRequest&) { return reply(200, {}, "wrong host"); }, &tls, "127.0.0.2");
  } catch (const std::exception&) {
    GTEST_SKIP() << "127.0.0.2 is not available here";
  }
  HttpRequest mismatch = get(other->url("/", "127.0.0.2"));
  // With the certificate trusted, the host name is the one thing left that can fail.
  mismatch.ca_file = ca;
  EXPECT_EQ(failure_of(mismatch), TransportFailure::tls_failed);
}

TEST(HttpClient, IgnoresProxyEnvironment) {
  const testing::TestTls tls = testing::make_test_tls();
  testing::TempDir dir;
  TestServer plain([](const ServerRequest&) { return reply(200, {}, "direct"); });
  TestServer secure([](const ServerRequest&) { return reply(200, {}, "direct"); }, &tls);
  EnvOverride env;
  // A client that followed one of these would go to port 1 instead of the test server and not get
  // "direct".
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    env.set(name, "http://127.0.0.1:1");
  }
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);

  EXPECT_EQ(http_request(get(plain.url("/"))).body, "direct");
  HttpRequest r = get(secure.url("/"));
  r.ca_file = tls.write_cert(dir.path() / "ca.pem").string();
  EXPECT_EQ(http_request(r).body, "direct");
}

TEST(HttpClient, TransportFailuresAreNamed) {
  // A port that was free a moment ago: nothing listens there.
  std::uint16_t closed_port = 0;
  {
    // The acceptor closes at the end of this block, so a later connection to the port is refused.
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = probe.local_endpoint().port();
  }
  struct Case {
    std::string url;
    TransportFailure failure;
  };
  // The invalid_url cases have to be refused for their form alone. The name under .invalid fails
  // at the lookup, as that ending is reserved and never resolves.
  const std::vector<Case> cases = {
      {"not a url", TransportFailure::invalid_url},
      {"example.com/path", TransportFailure::invalid_url},  // no guessing of a scheme
      {"ftp://127.0.0.1/file", TransportFailure::invalid_url},
      {"file:///etc/hostname", TransportFailure::invalid_url},
      {"http://", TransportFailure::invalid_url},
      {"http://name.invalid/", TransportFailure::resolve_failed},
      {"http://127.0.0.1:" + std::to_string(closed_port) + "/", TransportFailure::connect_failed},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(get(c.url)), c.failure) << c.url;

  EXPECT_EQ(failure_name(TransportFailure::network), "NetworkError");
  // what() joins the failure's name and the given detail with a colon.
  EXPECT_STREQ(TransportError(TransportFailure::timeout, "after 5 ms").what(), "Timeout: after 5 ms");

  HttpResponse answered;
  answered.status = 200;
  EXPECT_NO_THROW(require_status(answered, 200));
  answered.status = 503;
  try {
    // Throws on any mismatch here: the exception carries the status as a number as well as in its
    // text, so callers need not parse the message.
    require_status(answered, 200);
    ADD_FAILURE() << "a 503 passed";
  } catch (const TransportError& e) {
    EXPECT_EQ(e.kind(), TransportFailure::http_status);
    EXPECT_EQ(e.status(), 503);
    EXPECT_STREQ(e.what(), "HTTPStatusError: answered HTTP 503");
  }
}

}  // namespace
}  // namespace fragtide::net
