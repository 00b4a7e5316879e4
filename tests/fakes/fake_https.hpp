#pragma once
// A small HTTPS peer for the outgoing clients' tests (TikTok's image CDN, the gift-list
// endpoint): one request per connection on 127.0.0.1, a certificate made at run time for
// 127.0.0.1, localhost and the given host names, and an answer chosen per path. The client
// reaches a named host through a connection override (`connect_to`), so the URL stays exactly
// what TikTok sends.
//
// Threads: an accept thread plus one thread per connection. Every method may be called from any
// thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fragtide::fakes {

struct HttpsAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};    // before anything is sent
  std::chrono::milliseconds trickle{0};  // when set, the body goes out one byte per period
};

// What a peer that answers by the request sees of it.
struct HttpsRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class FakeHttps {
 public:
  explicit FakeHttps(std::vector<std::string> host_names = {});
  ~FakeHttps();
  FakeHttps(const FakeHttps&) = delete;
  FakeHttps& operator=(const FakeHttps&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:<port>"
  const std::filesystem::path& ca_file() const;
  // The override entry that sends https://<host>/ (port 443) to this peer.
  std::string connect_to(const std::string& host) const;

  // The answer for a path (query ignored); unknown paths get 404.
  void answer(const std::string& path, HttpsAnswer answer);
  void answer(const std::string& path, std::function<HttpsAnswer()> make);
  // The answer for a path, made from the request (for peers with state of their own).
  void answer(const std::string& path, std::function<HttpsAnswer(const HttpsRequest&)> make);
  // Requests received for a path so far.
  int hits(const std::string& path) const;
  // Request headers of the last request for a path (names in lower case).
  std::map<std::string, std::string> last_headers(const std::string& path) const;
  // Body of the last request for a path (empty when none came).
  std::string last_body(const std::string& path) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::fakes
