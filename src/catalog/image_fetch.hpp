#pragma once
// Fetching one gift picture from TikTok's image CDN: paced across the process, bounded in time
// and size while it downloads, and accepted only as one of five raster image types.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "net/http_client.hpp"

namespace fragtide::catalog {

// A picture operation that failed; `type_name` names the failure for the compare record
// ("UnsupportedImageFormat", "ImageTooLarge", "Timeout", "HTTPStatusError", ...), what() says
// what failed.
class ImageError : public std::runtime_error {
 public:
  ImageError(std::string type_name, const std::string& message)
      : std::runtime_error(message), type_name_(std::move(type_name)) {}
  const std::string& type_name() const { return type_name_; }

 private:
  std::string type_name_;
};

// "image/png", "image/jpeg", "image/webp", "image/gif", "image/avif": the only types fetched,
// stored and served.
bool accepted_image_type(std::string_view content_type);

// Keeps picture fetch starts at least `gap` seconds apart (monotonic clock). One gate serves a
// whole process; tests make their own with a clock and a sleep they control.
class FetchPacer {
 public:
  using Sleep = std::function<void(double seconds)>;
  explicit FetchPacer(const TimeSource& clock = system_time(), double gap = 0.25, Sleep sleep = {});

  // Waits for this fetch's turn and records its start.
  void wait_turn();

  // The process-wide gate (system clock, 0.25 s).
  static FetchPacer& process();

 private:
  const TimeSource& clock_;
  double gap_;
  Sleep sleep_;
  std::mutex mutex_;
  bool started_ = false;
  double last_start_ = 0;
};

// Performs one request; the network (net::http_request) unless a test or caller hands in another.
using ImageTransport = std::function<net::HttpResponse(const net::HttpRequest&)>;

struct ImageFetchOptions {
  ImageTransport transport;  // empty: net::http_request
  FetchPacer* pacer = nullptr;  // empty: FetchPacer::process()
  std::size_t max_bytes = 3145728;
  // Connecting, and the longest wait for more bytes while the answer arrives.
  std::chrono::milliseconds read_timeout{6000};
  // The whole fetch, so that a peer trickling bytes cannot hold a picture slot for long.
  std::chrono::milliseconds overall_timeout{20000};
  std::string ca_file;                  // extra trust anchors (FRAGTIDE_TIKTOK_CA_FILE)
  std::vector<std::string> connect_to;  // FRAGTIDE_CONNECT_TO
};

struct FetchedImage {
  std::string body;
  std::string content_type;
};

// Waits its turn, then GETs `url` without following redirects. Throws ImageError unless the
// answer is 2xx, of an accepted type (the content-type up to ";", compared exactly) and at most
// max_bytes long (checked while it downloads).
FetchedImage fetch_image(const std::string& url, const ImageFetchOptions& options);

}  // namespace fragtide::catalog
