#pragma once
// A picture's width and height as its header states them, read from the bytes without decoding
// anything: so that a picture above the pixel limit is refused before an image loader sets aside
// memory for its pixels. Knows the formats the gift picture cache stores (PNG, JPEG, GIF, WebP,
// AVIF). Not every loader can be stopped from its own size announcement (the WebP loader goes on
// at full size, the AVIF loader decodes before it announces), hence this reading of its own.
#include <cstdint>
#include <optional>
#include <string_view>

namespace fragtide::desktop::notice {

struct PictureSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const PictureSize&) const = default;
};

// The size the header states; nothing for bytes of another format or a header cut short (the
// loader then decides). For AVIF the largest width and height of any image in the file.
std::optional<PictureSize> header_size(std::string_view bytes);

}  // namespace fragtide::desktop::notice
