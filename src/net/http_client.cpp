#include "net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>

namespace fragtide::net {

std::string_view failure_name(TransportFailure failure) {
  switch (failure) {
    case TransportFailure::invalid_url: return "InvalidUrl";
    case TransportFailure::resolve_failed: return "ResolveFailed";
    case TransportFailure::connect_failed: return "ConnectFailed";
    case TransportFailure::timeout: return "Timeout";
    case TransportFailure::tls_failed: return "TlsFailed";
    case TransportFailure::too_large: return "TooLarge";
    case TransportFailure::cancelled: return "Cancelled";
    case TransportFailure::http_status: return "HTTPStatusError";
    case TransportFailure::network: return "NetworkError";
  }
  return "NetworkError";
}

TransportError::TransportError(TransportFailure kind, const std::string& detail, long status)
    : std::runtime_error(std::string(failure_name(kind)) + (detail.empty() ? "" : ": " + detail)),
      kind_(kind), status_(status) {}

void require_status(const HttpResponse& response, long expected) {
  if (response.status != expected) {
    throw TransportError(TransportFailure::http_status, "answered HTTP " + std::to_string(response.status),
                         response.status);
  }
}

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (key == wanted) return value;
  }
  return {};
}

std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
  const std::string wanted = lower(name);
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (key == wanted) values.push_back(value);
  }
  return values;
}

namespace {

// libcurl's process-wide set-up must run once, before any handle exists, and not concurrently.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw TransportError(TransportFailure::network, "libcurl could not be initialised");
    }
  });
}

// Extra trust anchors are added to the TLS context through OpenSSL directly, which is only
// possible when libcurl itself runs on OpenSSL (Debian's libcurl4-openssl).
bool tls_backend_is_openssl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info && info->ssl_version && std::string_view(info->ssl_version).starts_with("OpenSSL");
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
  void operator()(CURLM* handle) const { curl_multi_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Clock = std::chrono::steady_clock;
using List = std::unique_ptr<curl_slist, ListDeleter>;

// Everything the callbacks of one transfer share.
struct Transfer {
  const HttpRequest* request = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool cancelled = false;
  bool stalled = false;
  bool bad_ca_file = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t->response.body.size() + bytes > t->request->max_body) {
    t->too_large = true;
    return 0;  // a short count makes libcurl abort with a write error
  }
  t->response.body.append(data, bytes);
  return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  // A status line starts a new response (interim 1xx, or the next hop of a redirect): only the
  // final response's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();
    return bytes;
  }
  const std::string_view content = trim(line);
  if (content.empty()) return bytes;
  auto& headers = t->response.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';  // an obsolete folded continuation line
    headers.back().second += content;
    return bytes;
  }
  const auto colon = content.find(':');
  if (colon == std::string_view::npos) return bytes;
  headers.emplace_back(lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  return bytes;
}

// What a transfer has moved so far: any change is progress for the stall rule.
struct Moved {
  curl_off_t connected = 0;  // microseconds to the connection; 0 until it is up
  curl_off_t tls_done = 0;   // microseconds to the end of the TLS handshake; 0 until then
  long header_bytes = 0;
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool operator==(const Moved&) const = default;
};

Moved moved_so_far(CURL* h) {
  Moved m;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &m.connected);
  curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &m.tls_done);
  curl_easy_getinfo(h, CURLINFO_HEADER_SIZE, &m.header_bytes);
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &m.down);
  curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &m.up);
  return m;
}

// The longest single wait inside a transfer, so that the cancel flag is seen within about a second.
constexpr std::chrono::milliseconds kPollBound{1000};

// Drives one transfer to its end on a multi handle of its own and returns its result. The loop
// is ours rather than curl_easy_perform's so that the stall rule holds to the millisecond:
// libcurl's own low-speed check averages over several seconds, so a peer that sends a burst and
// then goes silent would pass it for far longer than the stall time. Each wait ends when the
// stall time since the last progress is up.
CURLcode perform(CURL* h, Transfer& transfer) {
  const HttpRequest& request = *transfer.request;
  Multi multi(curl_multi_init());
  if (!multi) throw TransportError(TransportFailure::network, "libcurl multi handle could not be created");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    throw TransportError(TransportFailure::network, "libcurl could not start the transfer");
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), h};

  const auto stall = request.stall_timeout;
  Moved seen;
  Clock::time_point last_progress = Clock::now();
  for (;;) {
    int running = 0;
    CURLMcode step = curl_multi_perform(multi.get(), &running);
    if (step != CURLM_OK) throw TransportError(TransportFailure::network, curl_multi_strerror(step));
    const auto now = Clock::now();
    if (const Moved m = moved_so_far(h); !(m == seen)) {
      seen = m;
      last_progress = now;
    }
    if (!running) break;
    if (request.cancel && request.cancel->load()) {
      transfer.cancelled = true;
      return CURLE_ABORTED_BY_CALLBACK;
    }
    auto wait = kPollBound;
    if (stall.count() > 0) {
      const auto idle = now - last_progress;
      if (idle >= stall) {
        transfer.stalled = true;
        return CURLE_OPERATION_TIMEDOUT;
      }
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(stall - idle));
    }
    // Returns early when the socket is ready or one of libcurl's own timers (the overall and
    // connect time-outs) is due.
    step = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (step != CURLM_OK) throw TransportError(TransportFailure::network, curl_multi_strerror(step));
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) return message->data.result;
  }
  return CURLE_OK;
}

// Runs once the TLS context holds libcurl's own trust settings (the system store): the caller's
// file is added to the same store, so both are trusted.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(ssl_ctx), t->request->ca_file.c_str(), nullptr) != 1) {
    t->bad_ca_file = true;
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

TransportFailure failure_of(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return TransportFailure::invalid_url;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return TransportFailure::resolve_failed;
    case CURLE_COULDNT_CONNECT:
      return TransportFailure::connect_failed;
    case CURLE_OPERATION_TIMEDOUT:
      return TransportFailure::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      return TransportFailure::tls_failed;
    default:
      return TransportFailure::network;
  }
}

List string_list(const std::vector<std::string>& lines) {
  List list;
  for (const auto& line : lines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw TransportError(TransportFailure::network, "out of memory");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// Request headers as libcurl lines. A header without a value needs the "Name;" form. libcurl's
// own defaults that would change what the caller sends are switched off unless the caller set
// them: the form Content-Type it adds to bodies, and "Expect: 100-continue" for large bodies.
List header_list(const HttpRequest& request) {
  List list;
  const auto append = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw TransportError(TransportFailure::network, "out of memory");
    (void)list.release();
    list.reset(grown);
  };
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    has_content_type = has_content_type || key == "content-type";
    has_expect = has_expect || key == "expect";
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!has_content_type) append("Content-Type:");
  if (!has_expect) append("Expect:");
  return list;
}

template <class T>
void set(CURL* handle, CURLoption option, T value) {
  if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
    throw TransportError(TransportFailure::network, "libcurl option " + std::to_string(static_cast<int>(option)) + " not supported");
  }
}

}  // namespace

std::vector<std::string> connect_to_from_environment(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::vector<std::string> entries;
  const auto value = env ? env("FRAGTIDE_CONNECT_TO") : std::nullopt;
  if (!value) return entries;
  std::string_view rest = *value;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view entry = trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

HttpResponse http_request(const HttpRequest& request) {
  // libcurl would guess a scheme for a bare host name; only explicit http(s) URLs are accepted.
  const std::string scheme = lower(std::string_view(request.url).substr(0, request.url.find("://")));
  if (request.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    throw TransportError(TransportFailure::invalid_url, "not an http:// or https:// URL");
  }
  global_init();
  if (request.cancel && request.cancel->load()) throw TransportError(TransportFailure::cancelled, "cancelled before the start");

  Easy easy(curl_easy_init());
  if (!easy) throw TransportError(TransportFailure::network, "libcurl handle could not be created");
  CURL* h = easy.get();

  Transfer transfer;
  transfer.request = &request;
  char error_text[CURL_ERROR_SIZE] = {};

  set(h, CURLOPT_ERRORBUFFER, error_text);
  set(h, CURLOPT_NOSIGNAL, 1L);
  set(h, CURLOPT_URL, request.url.c_str());
  set(h, CURLOPT_PROTOCOLS_STR, "http,https");
  set(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An empty proxy string disables every proxy, including those named by environment variables.
  set(h, CURLOPT_PROXY, "");
  set(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // libcurl treats 0 as "no timeout": every request here has one.
  set(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(request.timeout.count())));
  if (request.connect_timeout.count() > 0) {
    set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  }
  set(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, 5L);
  set(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
  // OpenSSL has no system store on Windows: libcurl reads Windows' own.
  set(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif

  if (!request.ca_file.empty()) {
    if (tls_backend_is_openssl()) {
      set(h, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
      set(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
      // The callback adds to the trust store; a store cached across transfers must not see it.
      set(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    } else {
      // Other TLS libraries cannot add to libcurl's store: the file then replaces it.
      set(h, CURLOPT_CAINFO, request.ca_file.c_str());
    }
  }

  // Without CURLOPT_ACCEPT_ENCODING libcurl neither sends Accept-Encoding nor decodes.
  if (!request.accept_encoding.empty()) set(h, CURLOPT_ACCEPT_ENCODING, request.accept_encoding.c_str());

  if (request.method == "GET") {
    set(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(h, CURLOPT_NOBODY, 1L);
  } else {
    set(h, CURLOPT_POSTFIELDS, request.body.data());
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  const List headers = header_list(request);
  set(h, CURLOPT_HTTPHEADER, headers.get());
  const List connect_to = string_list(request.connect_to);
  if (connect_to) set(h, CURLOPT_CONNECT_TO, connect_to.get());

  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));

  const CURLcode code = perform(h, transfer);
  if (code != CURLE_OK) {
    if (transfer.cancelled) throw TransportError(TransportFailure::cancelled, "cancelled while running");
    if (transfer.stalled) {
      throw TransportError(TransportFailure::timeout,
                           "nothing moved for " + std::to_string(request.stall_timeout.count()) + " ms");
    }
    if (transfer.too_large) {
      throw TransportError(TransportFailure::too_large, "body larger than " + std::to_string(request.max_body) + " bytes");
    }
    if (transfer.bad_ca_file) throw TransportError(TransportFailure::tls_failed, "the trust anchor file could not be read");
    throw TransportError(failure_of(code), error_text[0] ? error_text : curl_easy_strerror(code));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  transfer.response.status = status;
  return std::move(transfer.response);
}

}  // namespace fragtide::net
