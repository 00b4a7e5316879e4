/*
 * Downloads one picture through a rate gate and turns transport failures and unfit answers into
 * ImageError. fetch_image() waits at the gate, fills the request from the options, then checks
 * status, type and size in that order. It does not check whether the URL is an allowed one, so
 * callers must do that first.
 */
#include "catalog/image_fetch.hpp"

#include <array>
#include <thread>

namespace fragtide::catalog {

bool accepted_image_type(std::string_view content_type) {
  static constexpr std::array<std::string_view, 5> kTypes = {"image/png", "image/jpeg", "image/webp", "image/gif",
                                                             "image/avif"};
  for (auto t : kTypes) {
    if (t == content_type) return true;
  }
  return false;
}

FetchPacer::FetchPacer(const TimeSource& clock, double gap, Sleep sleep)
    : clock_(clock), gap_(gap), sleep_(std::move(sleep)) {
  if (!sleep_) {
    sleep_ = [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }
}

void FetchPacer::wait_turn() {
  // Held while waiting: the next fetch's turn is counted from this one's start.
  std::lock_guard lock(mutex_);
  if (started_) {
    // With a gap of 0.25, a last start at 10.00 and the clock at 10.10, the wait is 0.15 seconds;
    // at 10.30 it is negative and the fetch starts at once.
    const double wait = last_start_ + gap_ - clock_.steady_seconds();
    if (wait > 0) sleep_(wait);
  }
  started_ = true;
  last_start_ = clock_.steady_seconds();
}

FetchPacer& FetchPacer::process() {
  static FetchPacer pacer;
  return pacer;
}

FetchedImage fetch_image(const std::string& url, const ImageFetchOptions& options) {
  (options.pacer ? *options.pacer : FetchPacer::process()).wait_turn();

  net::HttpRequest request;
  request.url = url;
  request.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
  request.timeout = options.overall_timeout;
  request.connect_timeout = options.read_timeout;
  request.stall_timeout = options.read_timeout;
  request.max_body = options.max_bytes;
  // A redirect could lead to a host the caller never checked, so a 3xx answer ends as
  // "HTTPStatusError" below.
  request.follow_redirects = false;
  request.ca_file = options.ca_file;
  request.connect_to = options.connect_to;

  net::HttpResponse response;
  try {
    response = options.transport ? options.transport(request) : net::http_request(request);
  } catch (const net::TransportError& e) {
    if (e.kind() == net::TransportFailure::too_large) throw ImageError("ImageTooLarge", "image too large");
    throw ImageError(std::string(e.type_name()), e.what());
  }
  if (response.status < 200 || response.status > 299) {
    throw ImageError("HTTPStatusError", "image answer was HTTP " + std::to_string(response.status));
  }
  std::string type = response.header("content-type");
  // Without a ";" find() gives npos and the whole value stays. "image/png; q=1" becomes
  // "image/png", while "Image/PNG" or a blank before the ";" is refused.
  type = type.substr(0, type.find(';'));
  if (!accepted_image_type(type)) throw ImageError("UnsupportedImageFormat", "unsupported image format");
  // A transport that does not enforce the limit itself is held to it here.
  if (response.body.size() > options.max_bytes) throw ImageError("ImageTooLarge", "image too large");
  return {std::move(response.body), std::move(type)};
}

}  // namespace fragtide::catalog
