#pragma once
// Small blocking HTTP and WebSocket client for integration tests, speaking real HTTP/1.1 to a
// server on 127.0.0.1. Keeps a cookie jar and can send an Origin header on every request.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.hpp"

namespace fragtide::testing {

struct HttpResult {
  int status = 0;
  HeaderList headers;
  std::string body;
  Json json() const;  // parses body; throws when it is not JSON
  std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

class TestClient {
 public:
  explicit TestClient(std::uint16_t port, std::string host = "127.0.0.1");

  HttpResult get(const std::string& path, const HeaderList& headers = {});
  HttpResult post(const std::string& path, const Json& body, const HeaderList& headers = {});
  HttpResult post_raw(const std::string& path, const std::string& body,
                      const std::string& content_type = "application/json",
                      const HeaderList& headers = {});
  // Any method; a new connection per request unless keep_alive is set.
  HttpResult request(const std::string& method, const std::string& path, const std::string& body,
                     const HeaderList& headers = {});

  // Cookie jar: Set-Cookie answers are stored (Max-Age=0 removes) and sent back.
  std::optional<std::string> cookie(const std::string& name) const;
  void set_cookie(const std::string& name, const std::string& value);
  void clear_cookies();
  std::string cookie_header() const;

  std::string origin;  // when not empty, sent as the Origin header
  std::uint16_t port() const { return port_; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::map<std::string, std::string> cookies_;
};

// A WebSocket client connection. connect() throws WsRefused when the upgrade is answered with
// an HTTP status instead of 101.
struct WsRefused : std::runtime_error {
  int status;
  explicit WsRefused(int s) : std::runtime_error("upgrade refused"), status(s) {}
};

class TestWebSocket {
 public:
  static std::unique_ptr<TestWebSocket> connect(std::uint16_t port, const std::string& path,
                                                const HeaderList& headers = {});
  ~TestWebSocket();
  // Next text message within timeout; nullopt on timeout or when the connection closed.
  std::optional<std::string> read(std::chrono::milliseconds timeout);
  void send(const std::string& text);
  void close();
  bool closed() const;
  // Close code sent by the server (0 when none was received).
  int close_code() const;

 private:
  TestWebSocket();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::testing
