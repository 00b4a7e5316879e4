/*
 * Plays TikTok's web pages, the signing service and the push server on one TLS port of 127.0.0.1.
 * The live page or room API gives a room id, the sign fetch gives initial messages and a push
 * address on this same port, and an upgrade there turns an HttpConn into a PushConn. Pushes reach
 * a connection once it has sent im_enter_room. Scenario settings and recordings are shared under
 * mu_; connections and message numbering belong to the io thread, which test calls reach through
 * Impl::sync.
 */
#include "fakes/fake_tiktok.hpp"

#include <pthread.h>
#include <zlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/test_tls.hpp"
#include "web/url_codec.hpp"

namespace fragtide::fakes {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace wire = webcast::wire;

using tcp = asio::ip::tcp;

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Window bits of 15 give the largest window, and adding 16 makes zlib write a gzip header and
  // trailer instead of its own.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound is an upper limit for the compressed size, so one deflate call with Z_FINISH can
  // complete without growing the buffer.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // total_out is read before deflateEnd, and the result is checked after it, so the stream is
  // freed on the throwing path too.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using WsStream = websocket::stream<TlsStream>;

constexpr const char* push_path = "/webcast/im/ws_proxy/ws_reuse_supplement/";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char above 127 can be.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

FakeRequest to_fake_request(const http::request<http::string_body>& req) {
  FakeRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  const auto q = r.target.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(r.target).substr(q + 1);
    // Cuts one pair per round. For "a=1&&b&a=2" it stores a as "1", skips the empty pair, stores b
    // with an empty value and then overwrites a with "2".
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      const std::string_view pair = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
      if (pair.empty()) continue;
      const auto eq = pair.find('=');
      const std::string key = web::percent_decode(pair.substr(0, eq), true);
      const std::string value = eq == std::string_view::npos ? std::string{} : web::percent_decode(pair.substr(eq + 1), true);
      r.query[key] = value;  // a repeated key keeps its last value
    }
  }
  for (const auto& field : req) {
    const std::string name = lower(std::string(field.name_string()));
    // Repeated headers are joined into one value: two Cookie lines "a=1" and "b=2" become "a=1;
    // b=2", other names are joined with a comma.
    auto [it, inserted] = r.headers.emplace(name, std::string(field.value()));
    if (!inserted) it->second += (name == "cookie" ? "; " : ", ") + std::string(field.value());
  }
  return r;
}

// The names follow from the id, so the same id gives the same viewer in each message: 7 becomes
// "viewer7".
wire::User viewer(std::int64_t user_id) {
  wire::User user;
  user.set_id(user_id);
  user.set_nickname("viewer" + std::to_string(user_id));
  user.set_display_id("viewer" + std::to_string(user_id));
  return user;
}

wire::Common common(const std::string& method, std::int64_t msg_id) {
  wire::Common c;
  c.set_method(method);
  c.set_msg_id(msg_id);
  c.set_create_time(now_ms());
  return c;
}

// Method and id stand both here and in the payload's common part. The builders below pass the same
// values to both, so a client may read either.
wire::MessageEnvelope envelope(const std::string& method, std::int64_t msg_id, const std::string& payload) {
  wire::MessageEnvelope e;
  e.set_method(method);
  e.set_msg_id(msg_id);
  e.set_payload(payload);
  return e;
}

// Stream, buffer and messages live together because the asynchronous calls refer to them until
// their handlers run. The handlers own the connection; the server's list holds weak pointers.
struct HttpConn {
  explicit HttpConn(TlsStream s) : stream(std::move(s)) {}
  TlsStream stream;
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::response<http::string_body> res;
  bool upgraded = false;  // the stream moved to a push connection
};

// Messages and closes share one queue, so a close goes out after the messages queued before it.
struct Outgoing {
  std::string bytes;
  std::optional<std::uint16_t> close_code;  // a close frame instead of a message
};

// A connection after its move from HTTP to WebSocket. Its fields are touched on the io thread, so
// they need no lock.
struct PushConn {
  explicit PushConn(TlsStream s) : ws(std::move(s)) {}
  WsStream ws;
  beast::flat_buffer buffer;
  std::deque<Outgoing> outbox;
  bool open = false;     // handshake done, not failed or dropped
  bool entered = false;  // sent im_enter_room
  bool writing = false;
  bool closing = false;  // a close frame is queued or sent
};

struct User {
  std::int64_t room_id = 0;
  int status = 2;
  std::int64_t id = 0;
};

}  // namespace

// The server behind FakeTikTok, whose methods use the public members directly. Data marked as
// guarded needs mu_, and the io-thread data needs sync.
class FakeTikTok::Impl {
 public:
  Impl() {
    tls_ = testing::make_test_tls();
    // The client gets this file through ca_file() and can then verify the run-time certificate.
    ca_path_ = tls_.write_cert(dir_.path() / "fake-tiktok-ca.pem");
    ctx_.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3);
    ctx_.use_certificate_chain(asio::buffer(tls_.cert_pem));
    ctx_.use_private_key(asio::buffer(tls_.key_pem), ssl::context::pem);

    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Queues the first accept; nothing runs until the thread below enters run().
    accept();
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "fake-tiktok");
      // Keeps run() going when no operation is pending, so that a posted sync task still finds a
      // thread to run it.
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }

  // Runs `f` on the io thread and returns its result.
  template <class F>
  auto sync(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    // The task lives on the caller's stack, and the wait below keeps it there until it has run.
    // Callers must not hold mu_, because handlers on the io thread lock it and both sides would
    // wait forever; nor may they be on the io thread.
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  ~Impl() {
    sync([this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
      for (auto& weak : http_conns_) {
        // After an upgrade the stream here has been moved from; its socket is closed through
        // push_conns_ instead.
        if (auto conn = weak.lock(); conn && !conn->upgraded) beast::get_lowest_layer(conn->stream).socket().close(ignored);
      }
      for (auto& pc : push_conns_) beast::get_lowest_layer(pc->ws).socket().close(ignored);
      push_conns_.clear();
      return 0;
    });
    // The work guard keeps run() from ending by itself, so stop() must come before the join. The
    // join in turn must come before the members go, as handlers use them.
    io_.stop();
    thread_.join();
  }

  // --- scenario (guarded by mu_) ---
  mutable std::mutex mu_;
  mutable std::condition_variable frame_cv_;
  std::map<std::string, User> users_;
  bool html_blocked_ = false;
  FakeSignAnswer sign_answer_;
  std::vector<wire::MessageEnvelope> initial_messages_;
  // Once set, it applies to each later upgrade request; no method takes it back.
  std::optional<std::pair<int, std::string>> refusal_;
  nlohmann::json gift_list_ = nlohmann::json::parse(R"({"data":{"gifts":[{"id":5655,"name":"Rose","diamond_count":1,
      "type":1,"image":{"url_list":["https://p16-webcast.tiktokcdn.com/img/rose.webp"],"uri":"rose"}}]},
      "status_code":0,"extra":{}})");
  std::vector<FakeRequest> requests_;
  std::vector<wire::PushFrame> client_frames_;
  // Counts completed handshakes over the whole lifetime, not the connections open now.
  int push_connections_ = 0;

  // --- io thread only ---
  std::int64_t next_seq_ = 1;
  std::int64_t next_cursor_ = 2;  // the signing service's fetch result is "fake-cursor-1"

  std::uint16_t port_ = 0;
  testing::TempDir dir_;
  std::filesystem::path ca_path_;

  // --- push side (io thread only) ---
  void send_to_entered(const std::string& bytes) {
    for (auto& pc : push_conns_) {
      // A connection that has not entered yet misses the message, as nothing is stored for it. A
      // test can wait for the im_enter_room frame before it pushes.
      if (pc->open && pc->entered) enqueue(pc, Outgoing{bytes, std::nullopt});
    }
  }

  void close_all(std::uint16_t code) {
    for (auto& pc : push_conns_) {
      // Queued behind waiting messages, and enqueue then accepts nothing more for this connection.
      if (pc->open) enqueue(pc, Outgoing{{}, code});
    }
  }

  void drop_all() {
    beast::error_code ignored;
    for (auto& pc : push_conns_) {
      pc->open = false;
      auto& socket = beast::get_lowest_layer(pc->ws).socket();
      // Cuts the TCP connection with neither a WebSocket close frame nor a TLS close_notify, so
      // the client sees an abrupt loss. Messages still queued are lost.
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
    }
    // Pending handlers keep the connections alive, fail and call forget, which then has nothing
    // left to remove.
    push_conns_.clear();
  }


 private:
  testing::TestTls tls_;
  ssl::context ctx_{ssl::context::tls_server};  // before io_: the streams in pending handlers use it
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::list<std::weak_ptr<HttpConn>> http_conns_;
  std::list<std::shared_ptr<PushConn>> push_conns_;
  std::thread thread_;

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;  // closed: shutting down
      auto conn = std::make_shared<HttpConn>(TlsStream(beast::tcp_stream(std::move(socket)), ctx_));
      // Finished connections leave expired entries behind; dropping them here keeps the list from
      // growing with each connection.
      http_conns_.remove_if([](const std::weak_ptr<HttpConn>& w) { return w.expired(); });
      http_conns_.push_back(conn);
      // Bounds the TLS handshake alone. The limit is lifted afterwards, since a kept-alive
      // connection may idle between requests.
      beast::get_lowest_layer(conn->stream).expires_after(std::chrono::seconds(10));
      conn->stream.async_handshake(ssl::stream_base::server, [this, conn](beast::error_code ec2) {
        if (ec2) return;
        beast::get_lowest_layer(conn->stream).expires_never();
        read(conn);
      });
      // Takes the next connection at once, so a slow handshake holds up nobody else.
      accept();
    });
  }

  void read(const std::shared_ptr<HttpConn>& conn) {
    // Each request needs an empty message to be read into. The buffer is kept, because it may
    // already hold the start of the next request.
    conn->req = {};
    http::async_read(conn->stream, conn->buffer, conn->req, [this, conn](beast::error_code ec, std::size_t) {
      if (ec) return;  // the client closed or sent garbage
      FakeRequest request = to_fake_request(conn->req);
      {
        std::lock_guard lock(mu_);
        // Recorded before any answer, so requests() also shows unknown paths and refused upgrades.
        requests_.push_back(request);
      }
      // An upgrade request for another path falls through to respond and is answered like a plain
      // request.
      if (websocket::is_upgrade(conn->req) && request.path == push_path) return upgrade(conn);
      respond(conn, request);
    });
  }

  void respond(const std::shared_ptr<HttpConn>& conn, const FakeRequest& request) {
    auto& res = conn->res;
    // The response is a member because async_write refers to it until its handler runs; a local
    // would be gone by then.
    res = {};
    res.version(11);
    res.keep_alive(conn->req.keep_alive());
    answer(request, res);
    // Sets Content-Length from the body, so it must follow answer().
    res.prepare_payload();
    http::async_write(conn->stream, res, [this, conn](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Reads the next request on the same connection if the client asked to keep it; otherwise
      // the connection is shut down.
      if (conn->res.keep_alive()) return read(conn);
      shutdown(conn);
    });
  }

  // TLS close_notify, bounded in time, then the socket goes with the last handler.
  void shutdown(const std::shared_ptr<HttpConn>& conn) {
    beast::get_lowest_layer(conn->stream).expires_after(std::chrono::seconds(1));
    conn->stream.async_shutdown([conn](beast::error_code) {
      beast::error_code ignored;
      beast::get_lowest_layer(conn->stream).socket().close(ignored);
    });
  }

  void answer(const FakeRequest& request, http::response<http::string_body>& res) {
    // Held for the whole answer. The functions called below read the scenario without locking and
    // must not lock mu_ themselves.
    std::lock_guard lock(mu_);
    const std::string& path = request.path;
    res.result(http::status::ok);
    if (request.method != "GET") {
      not_found(res);
    } else if (path.size() > 7 && path.rfind("/@", 0) == 0 && path.ends_with("/live")) {
      // Strips the 2 characters of "/@" and the 5 of "/live": "/@alice/live" has 12, which leaves
      // 5 from position 2, "alice". The size check above keeps out "/@/live", whose handle would
      // be empty.
      live_page(web::percent_decode(path.substr(2, path.size() - 7)), res);
    } else if (path == "/api-live/user/room/" || path == "/api-live/user/room") {
      room_api(request, res);
    } else if (path == "/webcast/fetch" || path == "/webcast/fetch/") {
      sign_fetch(request, res);
    } else if (path == "/webcast/gift/list/" || path == "/webcast/gift/list") {
      res.set(http::field::content_type, "application/json");
      res.body() = gift_list_.dump();
    } else {
      not_found(res);
    }
  }

  static void not_found(http::response<http::string_body>& res) {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain");
    res.body() = "not found";
  }

  void live_page(const std::string& handle, http::response<http::string_body>& res) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    // The blocked page is still a 200, but carries neither the state script nor the cookie. The
    // room API goes on answering, so a client can find the room there.
    if (html_blocked_) {
      res.body() = "<html><body>Please wait...</body></html>";
      return;
    }
    res.set(http::field::set_cookie, "msToken=fake-ms-token; Path=/; Domain=.tiktok.com");
    nlohmann::json state = {{"AppContext", nlohmann::json::object()}};
    // An unknown handle still gets a normal page; its state merely has no LiveRoom entry.
    if (auto it = users_.find(handle); it != users_.end()) {
      const User& u = it->second;
      state["LiveRoom"] = {{"liveRoomUserInfo",
                            {{"user",
                              {{"id", std::to_string(u.id)},
                               {"uniqueId", handle},
                               {"roomId", std::to_string(u.room_id)},
                               {"status", u.status}}},
                             {"liveRoom", {{"status", u.status}}}}}};
    }
    res.body() =
        "<!DOCTYPE html><html><head><title>LIVE</title></head><body><div id=\"app\"></div>"
        "<script id=\"SIGI_STATE\" type=\"application/json\">" +
        state.dump() + "</script></body></html>";
  }

  void room_api(const FakeRequest& request, http::response<http::string_body>& res) {
    res.set(http::field::content_type, "application/json; charset=utf-8");
    const auto q = request.query.find("uniqueId");
    // A missing uniqueId is treated like an unknown handle.
    const auto it = q == request.query.end() ? users_.end() : users_.find(q->second);
    if (it == users_.end()) {
      // The failure shows in statusCode alone; the HTTP status stays 200.
      res.body() = R"({"statusCode":19881007,"message":"user_not_found","data":null})";
      return;
    }
    const User& u = it->second;
    // Ids go out as strings and status as a number, as on the live page.
    const nlohmann::json body = {
        {"statusCode", 0},
        {"message", ""},
        {"data",
         {{"user",
           {{"id", std::to_string(u.id)},
            {"uniqueId", it->first},
            {"nickname", it->first},
            {"roomId", std::to_string(u.room_id)},
            {"status", u.status},
            {"secUid", "MS4wLjABAAAA-fake-" + it->first}}},
          {"liveRoom", {{"status", u.status}}}}}};
    res.body() = body.dump();
  }

  void sign_fetch(const FakeRequest& request, http::response<http::string_body>& res) {
    const FakeSignAnswer& a = sign_answer_;
    res.result(static_cast<unsigned>(a.status));
    // Set first, so the fields set further down replace entries of the same name, Content-Type for
    // example.
    for (const auto& [name, value] : a.headers) res.set(name, value);
    // Any other status returns the test's body unchanged, without a fetch result, cookie or room
    // id.
    if (a.status != 200) {
      res.set(http::field::content_type, "application/json");
      res.body() = a.body;
      return;
    }
    wire::FetchResult result;
    for (const auto& m : initial_messages_) *result.add_messages() = m;
    result.set_cursor("fake-cursor-1");
    result.set_internal_ext("fetch_time:1|start_time:0");
    result.set_fetch_interval(1000);
    result.set_now(now_ms());
    // Points back at this server's own port, so the client's next step arrives as an upgrade
    // request here.
    result.set_push_server("wss://127.0.0.1:" + std::to_string(port_) + push_path);
    (*result.mutable_route_params())["wrss"] = "fake-wrss";
    (*result.mutable_route_params())["imprp"] = "";
    res.set(http::field::content_type, "application/protobuf");
    if (a.send_cookie) res.set("X-Set-TT-Cookie", "ttwid=fake-ttwid; tt_csrf_token=fake-csrf");
    const auto room = request.query.find("room_id");
    // Echoes the room the client asked for, or an empty value when the query named none.
    res.set("X-Room-Id", room == request.query.end() ? std::string{} : room->second);
    res.body() = result.SerializeAsString();
  }

  void upgrade(const std::shared_ptr<HttpConn>& conn) {
    std::optional<std::pair<int, std::string>> refusal;
    {
      std::lock_guard lock(mu_);
      // Copied so that the lock is released before the answer is written.
      refusal = refusal_;
    }
    // A refusal is an ordinary 200 response instead of a 101. The reason travels in the Handshake
    // headers, and the connection is closed afterwards.
    if (refusal) {
      auto& res = conn->res;
      res = {};
      res.version(11);
      res.result(http::status::ok);
      res.set("Handshake-Status", std::to_string(refusal->first));
      res.set("Handshake-Msg", refusal->second);
      res.keep_alive(false);
      res.prepare_payload();
      http::async_write(conn->stream, res, [this, conn](beast::error_code ec, std::size_t) {
        if (!ec) shutdown(conn);
      });
      return;
    }
    // Tells the destructor to leave this stream alone, since the next line moves it away.
    conn->upgraded = true;
    auto pc = std::make_shared<PushConn>(std::move(conn->stream));
    // Listed before the handshake is done, so the destructor and drop_all reach it too; open stays
    // false until then, which keeps pushes out.
    push_conns_.push_back(pc);
    // The real server neither pings nor expects pongs in time; only the handshake is bounded.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(10);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    pc->ws.set_option(timeouts);
    // Adds the same Handshake headers to the 101 response, with status 0 where a refusal carries
    // its own code.
    pc->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set("Handshake-Status", "0");
      res.set("Handshake-Msg", "OK");
      res.set("Handshake-Options", "ping-interval=15;");
    }));
    // Each message goes out as one WebSocket frame, and as binary, since the bytes are serialized
    // protobuf.
    pc->ws.auto_fragment(false);
    pc->ws.binary(true);
    pc->ws.async_accept(conn->req, [this, pc, conn](beast::error_code ec) {
      if (ec) return forget(pc);
      pc->open = true;
      {
        std::lock_guard lock(mu_);
        ++push_connections_;
      }
      read(pc);
      flush(pc);
    });
  }

  void read(const std::shared_ptr<PushConn>& pc) {
    pc->ws.async_read(pc->buffer, [this, pc](beast::error_code ec, std::size_t) {
      if (ec) return forget(pc);
      const std::string bytes = beast::buffers_to_string(pc->buffer.data());
      // async_read appends to the buffer, so without this the next message would be parsed
      // together with this one.
      pc->buffer.consume(pc->buffer.size());
      wire::PushFrame frame;
      // Bytes that do not parse are ignored, and reading goes on.
      if (frame.ParseFromString(bytes)) on_client_frame(pc, frame);
      read(pc);
    });
  }

  void on_client_frame(const std::shared_ptr<PushConn>& pc, const wire::PushFrame& frame) {
    {
      std::lock_guard lock(mu_);
      client_frames_.push_back(frame);
    }
    // A test woken here may push at once: its push is posted to this thread, so it runs after this
    // handler has set entered and queued the reply.
    frame_cv_.notify_all();
    wire::PushFrame reply;
    if (frame.payload_type() == "im_enter_room") {
      pc->entered = true;
      reply.set_payload_encoding("pb");
      reply.set_payload_type("im_enter_room_resp");
    } else if (frame.payload_type() == "hb") {
      reply.set_payload_encoding("pb");
      reply.set_payload_type("hb");
      auto* time = reply.add_headers();
      time->set_key("server_time");
      time->set_value(std::to_string(now_ms()));
      auto* cursor = reply.add_headers();
      cursor->set_key("im_cursor");
      cursor->set_value("c");
    } else {
      // Other frame types are recorded for the test but get no reply.
      return;
    }
    enqueue(pc, Outgoing{reply.SerializeAsString(), std::nullopt});
  }

  void enqueue(const std::shared_ptr<PushConn>& pc, Outgoing out) {
    // Once a close is queued nothing may follow it, so replies and pushes that come later are
    // dropped.
    if (pc->closing) return;
    if (out.close_code) pc->closing = true;
    pc->outbox.push_back(std::move(out));
    flush(pc);
  }

  // One write in flight per stream; a close frame is written in turn like a message.
  void flush(const std::shared_ptr<PushConn>& pc) {
    if (pc->writing || !pc->open || pc->outbox.empty()) return;
    pc->writing = true;
    // The reference stays valid while later entries are appended to the deque; the entry is
    // removed when its write is done.
    Outgoing& out = pc->outbox.front();
    if (out.close_code) {
      // The connection is not forgotten here: the read still pending fails once the stream is
      // closed, and that calls forget.
      pc->ws.async_close(websocket::close_reason(*out.close_code), [pc](beast::error_code) {
        pc->writing = false;
        pc->outbox.clear();
      });
      return;
    }
    pc->ws.async_write(asio::buffer(out.bytes), [this, pc](beast::error_code ec, std::size_t) {
      pc->writing = false;
      if (ec) return forget(pc);
      pc->outbox.pop_front();
      flush(pc);
    });
  }

  // May run twice for one connection, since closing the socket also fails the other pending
  // operation. The second call changes nothing.
  void forget(const std::shared_ptr<PushConn>& pc) {
    pc->open = false;
    beast::error_code ignored;
    beast::get_lowest_layer(pc->ws).socket().close(ignored);
    push_conns_.remove(pc);
  }
};

FakeTikTok::FakeTikTok() : impl_(std::make_unique<Impl>()) {}
FakeTikTok::~FakeTikTok() = default;

std::string FakeTikTok::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port_); }
const std::filesystem::path& FakeTikTok::ca_file() const { return impl_->ca_path_; }

void FakeTikTok::add_user(const std::string& handle, std::int64_t room_id, int status) {
  std::lock_guard lock(impl_->mu_);
  auto& users = impl_->users_;
  const auto existing = users.find(handle);
  // A known handle keeps its id when its room or status changes. A new one gets the next number:
  // the first user is 7000000001, the second 7000000002. Users are never removed, so ids do not
  // repeat.
  const std::int64_t id = existing != users.end() ? existing->second.id
                                                  : 7000000000 + static_cast<std::int64_t>(users.size()) + 1;
  users[handle] = User{room_id, status, id};
}

void FakeTikTok::set_html_blocked(bool blocked) {
  std::lock_guard lock(impl_->mu_);
  impl_->html_blocked_ = blocked;
}

// Holds for later sign requests until it is replaced; connections already open are not affected.
void FakeTikTok::set_sign_answer(const FakeSignAnswer& answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->sign_answer_ = answer;
}

// Replaces the earlier list. The messages are part of a sign answer with status 200.
void FakeTikTok::set_initial_messages(std::vector<wire::MessageEnvelope> messages) {
  std::lock_guard lock(impl_->mu_);
  impl_->initial_messages_ = std::move(messages);
}

void FakeTikTok::refuse_handshake(int handshake_status, const std::string& handshake_msg) {
  std::lock_guard lock(impl_->mu_);
  impl_->refusal_ = std::make_pair(handshake_status, handshake_msg);
}

void FakeTikTok::set_gift_list(const nlohmann::json& answer) {
  std::lock_guard lock(impl_->mu_);
  impl_->gift_list_ = answer;
}

void FakeTikTok::push(const wire::PushFrame& frame) {
  const std::string bytes = frame.SerializeAsString();
  // Returns once the frame is queued for the entered connections, not once it is written. The
  // frame goes out as given, without a number from next_seq_.
  impl_->sync([this, &bytes] {
    impl_->send_to_entered(bytes);
    return 0;
  });
}

void FakeTikTok::push_messages(const std::vector<wire::MessageEnvelope>& messages, bool gzip_payload, bool need_ack,
                               std::int64_t log_id, const std::string& internal_ext) {
  // Built on the io thread because the two counters belong to it. The references stay valid while
  // sync blocks, and an exception from gzip reaches the caller.
  impl_->sync([&, this] {
    wire::FetchResult result;
    for (const auto& m : messages) *result.add_messages() = m;
    // The first call sends "fake-cursor-2", the next "fake-cursor-3". Cursor and sequence number
    // advance even when no connection has entered.
    result.set_cursor("fake-cursor-" + std::to_string(impl_->next_cursor_++));
    result.set_internal_ext(internal_ext);
    result.set_need_ack(need_ack);
    result.set_now(now_ms());
    wire::PushFrame frame;
    frame.set_seq_id(impl_->next_seq_++);
    frame.set_log_id(log_id);
    frame.set_service(8888);
    frame.set_method(8);
    frame.set_payload_encoding("pb");
    frame.set_payload_type("msg");
    // Compresses the payload alone; the header in the uncompressed frame tells the client to
    // unpack it.
    if (gzip_payload) {
      auto* header = frame.add_headers();
      header->set_key("compress_type");
      header->set_value("gzip");
      frame.set_payload(gzip(result.SerializeAsString()));
    } else {
      frame.set_payload(result.SerializeAsString());
    }
    impl_->send_to_entered(frame.SerializeAsString());
    return 0;
  });
}

// The bytes are not checked, so a test can also send something that is no valid frame.
void FakeTikTok::push_raw(const std::string& bytes) {
  impl_->sync([this, &bytes] {
    impl_->send_to_entered(bytes);
    return 0;
  });
}

void FakeTikTok::close_push(std::uint16_t code) {
  // Messages queued earlier still go out before the close frame.
  impl_->sync([this, code] {
    impl_->close_all(code);
    return 0;
  });
}

void FakeTikTok::drop_push() {
  impl_->sync([this] {
    impl_->drop_all();
    return 0;
  });
}

std::vector<FakeRequest> FakeTikTok::requests() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->requests_;
}

std::vector<wire::PushFrame> FakeTikTok::client_frames() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->client_frames_;
}

bool FakeTikTok::wait_client_frame(const std::function<bool(const wire::PushFrame&)>& pred,
                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu_);
  // Looks at all frames recorded so far, so one that came before the call counts too. The
  // predicate runs with mu_ held and must not call methods of this fake that lock it.
  return impl_->frame_cv_.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->client_frames_.begin(), impl_->client_frames_.end(), pred);
  });
}

int FakeTikTok::push_connections() const {
  std::lock_guard lock(impl_->mu_);
  // A dropped connection still counts, so one reconnect makes this 2.
  return impl_->push_connections_;
}

// --- message builders ------------------------------------------------------------------------

wire::MessageEnvelope FakeTikTok::gift(std::int64_t msg_id, std::int64_t user_id, std::int64_t gift_id,
                                       int repeat_count, int repeat_end, std::int64_t group_id, int gift_type,
                                       const std::string& gift_name, std::int64_t to_user_id) {
  const std::string method = "WebcastGiftMessage";
  wire::GiftMessage m;
  *m.mutable_common() = common(method, msg_id);
  m.set_gift_id(gift_id);
  m.set_repeat_count(repeat_count);
  m.set_repeat_end(repeat_end);
  m.set_group_id(group_id);
  *m.mutable_user() = viewer(user_id);
  // An id of 0 leaves the field unset, as opposed to a recipient with id 0.
  if (to_user_id != 0) m.mutable_to_user()->set_id(to_user_id);
  auto* details = m.mutable_gift();
  details->set_id(gift_id);
  details->set_name(gift_name);
  details->set_type(gift_type);
  // The price is fixed at one diamond; the caller varies repeat_count.
  details->set_diamond_count(1);
  return envelope(method, msg_id, m.SerializeAsString());
}

wire::MessageEnvelope FakeTikTok::like(std::int64_t msg_id, std::int64_t user_id, int count, std::int64_t total) {
  const std::string method = "WebcastLikeMessage";
  wire::LikeMessage m;
  *m.mutable_common() = common(method, msg_id);
  // Count and total are independent here: the caller must keep the running total consistent across
  // calls.
  m.set_count(count);
  m.set_total(total);
  *m.mutable_user() = viewer(user_id);
  return envelope(method, msg_id, m.SerializeAsString());
}

namespace {
// Follow and share are the same message type and differ in the display text key and the action, so
// both are built here.
wire::MessageEnvelope social(std::int64_t msg_id, std::int64_t user_id, const std::string& key, int action) {
  const std::string method = "WebcastSocialMessage";
  wire::SocialMessage m;
  *m.mutable_common() = common(method, msg_id);
  // Must follow the assignment of the common part, which would overwrite the key.
  m.mutable_common()->mutable_display_text()->set_key(key);
  *m.mutable_user() = viewer(user_id);
  m.set_action(action);
  return envelope(method, msg_id, m.SerializeAsString());
}
}  // namespace

wire::MessageEnvelope FakeTikTok::follow(std::int64_t msg_id, std::int64_t user_id) {
  return social(msg_id, user_id, "pm_main_follow_message_viewer_2", 1);
}

wire::MessageEnvelope FakeTikTok::share(std::int64_t msg_id, std::int64_t user_id) {
  return social(msg_id, user_id, "pm_mt_guidance_share", 3);
}

wire::MessageEnvelope FakeTikTok::control(std::int64_t msg_id, int action) {
  const std::string method = "WebcastControlMessage";
  wire::ControlMessage m;
  *m.mutable_common() = common(method, msg_id);
  m.set_action(action);
  return envelope(method, msg_id, m.SerializeAsString());
}

wire::MessageEnvelope FakeTikTok::room_user_seq(std::int64_t msg_id, std::int64_t viewers) {
  const std::string method = "WebcastRoomUserSeqMessage";
  wire::RoomUserSeqMessage m;
  *m.mutable_common() = common(method, msg_id);
  // Both fields carry the same number, so a client reading either one sees the same audience.
  m.set_total(viewers);
  m.set_total_user(viewers);
  return envelope(method, msg_id, m.SerializeAsString());
}

FakeTikTok::EnvLookup FakeTikTok::environment(EnvLookup inner) const {
  // Takes copies of the URL and the path, so the lookup does not refer to this object; the server
  // itself must still be alive when the URL is used.
  return [inner = std::move(inner), base = base_url(), ca = ca_file().string()](
             const std::string& name) -> std::optional<std::string> {
    // One address serves all three, because the server tells the services apart by path.
    if (name == "FRAGTIDE_TIKTOK_WEB_URL" || name == "FRAGTIDE_TIKTOK_WEBCAST_URL" || name == "FRAGTIDE_SIGN_API_URL") {
      return base;
    }
    if (name == "FRAGTIDE_TIKTOK_CA_FILE") return ca;
    return inner(name);
  };
}

}  // namespace fragtide::fakes
