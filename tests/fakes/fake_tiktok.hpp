#pragma once
// An in-process TikTok LIVE peer over the real protocol, for the webcast client's tests: one
// HTTPS + WSS listener on 127.0.0.1 (a fresh self-signed certificate the client is told to
// trust) that serves the live page, the room JSON API, the signing service's fetch call, the gift
// list and the push WebSocket. Every frame it pushes is encoded with the same wire schema the
// client decodes.
//
// Threads: the server runs its own io thread. Every method may be called from any thread.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webcast.pb.h"

namespace fragtide::fakes {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as received
  std::string path;    // without the query
  std::map<std::string, std::string> query;    // decoded
  std::map<std::string, std::string> headers;  // names in lower case
};

struct FakeSignAnswer {
  int status = 200;
  std::string body;  // when status != 200 (e.g. a JSON error); 200 sends the fetch result
  std::map<std::string, std::string> headers;  // extra headers (e.g. Retry-After)
  bool send_cookie = true;                     // X-Set-TT-Cookie on a 200
};

// Gzip format (not raw deflate, not zlib), as the push server compresses "msg" payloads.
std::string gzip(const std::string& data);

class FakeTikTok {
 public:
  FakeTikTok();
  ~FakeTikTok();
  FakeTikTok(const FakeTikTok&) = delete;
  FakeTikTok& operator=(const FakeTikTok&) = delete;

  std::string base_url() const;               // "https://127.0.0.1:<port>"
  const std::filesystem::path& ca_file() const;  // PEM of the server's certificate

  using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
  // A service environment whose TikTok hosts, signing service and trusted certificate are this
  // fake; every other variable comes from `inner`.
  EnvLookup environment(EnvLookup inner) const;

  // --- scenario -----------------------------------------------------------------------------
  // A user who exists; `status` 2 = live, 4 = offline. Users never added do not exist.
  void add_user(const std::string& handle, std::int64_t room_id, int status = 2);
  // The live page answers without the SIGI_STATE tag (a WAF page), so the client must fall
  // back to the room JSON API.
  void set_html_blocked(bool blocked);
  void set_sign_answer(const FakeSignAnswer& answer);
  // Messages carried by the signing service's fetch result (the connection's first response).
  void set_initial_messages(std::vector<webcast::wire::MessageEnvelope> messages);
  // The WebSocket upgrade is answered with HTTP 200, an empty body and these handshake headers.
  void refuse_handshake(int handshake_status, const std::string& handshake_msg);
  void set_gift_list(const nlohmann::json& answer);  // the whole JSON answer of the gift list

  // --- push side (to every open push connection that entered the room) ----------------------
  void push(const webcast::wire::PushFrame& frame);
  // A "msg" frame carrying a fetch result with these messages; gzip-compressed (with the
  // compress_type=gzip header) when `gzip`; need_ack with `internal_ext` when `need_ack`.
  void push_messages(const std::vector<webcast::wire::MessageEnvelope>& messages, bool gzip = true,
                     bool need_ack = false, std::int64_t log_id = 0, const std::string& internal_ext = {});
  void push_raw(const std::string& bytes);  // any bytes as one binary message (garbage frames)
  void close_push(std::uint16_t code = 1000);  // WebSocket close with that code
  void drop_push();                            // TCP connection cut without a close frame

  // --- observation --------------------------------------------------------------------------
  std::vector<FakeRequest> requests() const;
  // Frames the clients sent on the push channel, decoded, in order of arrival.
  std::vector<webcast::wire::PushFrame> client_frames() const;
  // Waits until some client frame satisfies `pred`; true when one did in time.
  bool wait_client_frame(const std::function<bool(const webcast::wire::PushFrame&)>& pred,
                         std::chrono::milliseconds timeout) const;
  int push_connections() const;  // WebSocket connections accepted so far

  // --- message builders (the same schema the client decodes) --------------------------------
  static webcast::wire::MessageEnvelope gift(std::int64_t msg_id, std::int64_t user_id, std::int64_t gift_id,
                                             int repeat_count, int repeat_end, std::int64_t group_id = 0,
                                             int gift_type = 1, const std::string& gift_name = "Rose",
                                             std::int64_t to_user_id = 0);
  static webcast::wire::MessageEnvelope like(std::int64_t msg_id, std::int64_t user_id, int count, std::int64_t total);
  static webcast::wire::MessageEnvelope follow(std::int64_t msg_id, std::int64_t user_id);
  static webcast::wire::MessageEnvelope share(std::int64_t msg_id, std::int64_t user_id);
  static webcast::wire::MessageEnvelope control(std::int64_t msg_id, int action);
  static webcast::wire::MessageEnvelope room_user_seq(std::int64_t msg_id, std::int64_t viewers);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fragtide::fakes
