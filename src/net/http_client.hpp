#pragma once
// Outgoing HTTP(S) requests over libcurl, for workers that may block: the webcast client's room
// lookup and signing calls, the gift list, and later the catalog pictures and the cloud. One call
// is one request on the calling thread; calls on different threads are independent.
//
// Every request has its own overall timeout, takes nothing from the environment (no proxy
// variables, no netrc, no config files), follows no redirect unless asked, verifies TLS
// certificates and host names, and stops reading once the body passes `max_body`.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fragtide::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  // Sent as is for methods other than GET and HEAD; no Content-Type is added unless `headers`
  // names one.
  std::string body;
  std::chrono::milliseconds timeout{12000};  // whole request, connect included
  // Connecting alone; zero: bounded only by `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // The longest wait for progress: for the connection, then for each next byte read or written.
  // Measured from the last byte itself, not as an average rate; zero: none.
  std::chrono::milliseconds stall_timeout{0};
  std::size_t max_body = 8u << 20;           // a larger answer fails with too_large
  // Offered content codings, e.g. "gzip, deflate"; the answer is decoded transparently. Empty:
  // no Accept-Encoding header is sent and the body is returned as received.
  std::string accept_encoding;
  std::string ca_file;  // extra trust anchors (PEM); empty: the system's store only
  bool follow_redirects = false;
  // Connection overrides in libcurl's CONNECT_TO form "HOST:PORT:CONNECT-HOST:CONNECT-PORT":
  // the URL (and so every check on it, TLS host name included) stays as given while the
  // connection goes elsewhere. Used by tests and operators to reach a local peer.
  std::vector<std::string> connect_to;
  // Polled while the request runs; when it turns true the request ends with `cancelled`
  // (within about a second).
  const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names in lower case, in the order received (final response only)
  std::string body;

  // First value of the header `name` (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  // Every value of the header `name`, in order (for Set-Cookie).
  std::vector<std::string> headers_named(std::string_view name) const;
};

// Why an outgoing request failed. A status the caller did not accept is `http_status`, raised
// only by require_status: http_request itself takes any status as an answer.
enum class TransportFailure {
  invalid_url,     // not an http:// or https:// URL
  resolve_failed,  // the host name did not resolve
  connect_failed,  // the connection was refused or could not be made
  timeout,         // the request's overall time, its connect time or its stall time ran out
  tls_failed,      // handshake, certificate or host name check failed
  too_large,       // the body passed max_body
  cancelled,       // the cancel flag turned true
  http_status,     // the peer answered a status the caller does not accept
  network,         // anything else on the way
};

// Short name of a failure, shown in statuses ("ResolveFailed", "Timeout", "HTTPStatusError", ...).
std::string_view failure_name(TransportFailure failure);

// An outgoing request that failed; what() is "<name>: <detail>".
class TransportError : public std::runtime_error {
 public:
  TransportError(TransportFailure kind, const std::string& detail, long status = 0);
  TransportFailure kind() const { return kind_; }
  std::string_view type_name() const { return failure_name(kind_); }
  // The refused status for `http_status`; 0 otherwise.
  long status() const { return status_; }

 private:
  TransportFailure kind_;
  long status_;
};

// The entries of FRAGTIDE_CONNECT_TO (comma-separated, blanks around entries ignored); empty
// when unset.
std::vector<std::string> connect_to_from_environment(const std::function<std::optional<std::string>(const std::string&)>& env);

// Performs one request. Any HTTP status is a response (not an error); a transport failure
// throws TransportError.
HttpResponse http_request(const HttpRequest& request);

// Throws TransportError(http_status) unless the response has the status `expected`.
void require_status(const HttpResponse& response, long expected);

}  // namespace fragtide::net
