#pragma once
// The cards of the notice window drawn with Cairo and Pango, and the gift pictures on them
// decoded with gdk-pixbuf into small Cairo surfaces. Nothing here needs a display: the cards are
// drawn into an image surface that the window then shows.
#include <cairo.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "desktop/notice_window/insertion_cache.hpp"
#include "desktop/notice_window/notice_model.hpp"

namespace fragtide::desktop::notice {

using Surface = std::shared_ptr<cairo_surface_t>;

// A picture file that cannot be read or decoded, or one above the pixel limit.
class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decoded pictures keyed by file and modification time; the earliest of more than 100 goes. A
// picture that cannot be decoded or lies above the pixel limit (refused from its header, before
// any decoding) is kept as a refusal under its key, so it is not tried again until the file
// changes.
class PictureCache {
 public:
  static constexpr int kMaxSide = 180;                     // thumbnails fit 180 × 180
  static constexpr std::int64_t kPixelLimit = 16'000'000;  // larger pictures are refused
  static constexpr std::size_t kCapacity = 100;

  PictureCache() : cache_(kCapacity) {}
  // The picture shrunk to fit 180 × 180 (never enlarged). Throws PictureError.
  Surface load(const std::filesystem::path& file, std::int64_t mtime_ns);
  std::size_t size() const { return cache_.size(); }

 private:
  struct Entry {
    Surface picture;      // null for a refusal
    std::string refusal;  // why it was refused
  };
  InsertionCache<std::pair<std::string, std::int64_t>, Entry> cache_;
};

// The modification time of a file in nanoseconds, 0 when there is no such file.
std::int64_t file_mtime_ns(const std::filesystem::path& file);

struct Card {
  NoticeView notice;
  Surface picture;              // the gift picture, or the mascot standing in
  bool picture_missing = false;  // the mascot stands in: the badge says so
};

// The window's content: one card per notice, top to bottom, on a transparent background, in an
// ARGB image of the layout's size (rounded up to whole pixels).
Surface draw_cards(const WindowLayout& layout, const std::vector<Card>& cards);

}  // namespace fragtide::desktop::notice
