/*
 * Finds a picture's pixel size from its header bytes, without decoding the image. header_size
 * picks the format by signature and hands the same bytes to one parser, which answers nullopt when
 * they end too early or do not fit the format. The readers be and le check no bounds, so each
 * parser tests the length before it calls them. Sizes are returned as the file declares them, zero
 * included.
 */
#include "desktop/notice_window/picture_header.hpp"

#include <algorithm>

namespace fragtide::desktop::notice {
namespace {

// Big-endian read of at most 4 bytes; the caller guarantees that they exist. The cast keeps bytes
// from 0x80 up from being sign-extended. 01 2C gives 300.
std::uint32_t be(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
// The same for little-endian, walking from the last byte down: 2C 01 gives 300.
std::uint32_t le(std::string_view b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::optional<PictureSize> png(std::string_view b) {
  // Signature, then the IHDR chunk: length, type, width, height (big-endian).
  if (b.size() < 24 || b.substr(12, 4) != "IHDR") return std::nullopt;
  return PictureSize{be(b, 16, 4), be(b, 20, 4)};
}

std::optional<PictureSize> gif(std::string_view b) {
  // The logical screen, which every frame is drawn onto.
  if (b.size() < 10) return std::nullopt;
  return PictureSize{le(b, 6, 2), le(b, 8, 2)};
}

std::optional<PictureSize> jpeg(std::string_view b) {
  // Markers after SOI up to the first start of frame (SOF0-15 but DHT, JPG and DAC).
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) return std::nullopt;
    const unsigned marker = static_cast<unsigned char>(b[at + 1]);
    if (marker == 0xFF) {  // fill byte
      // Advances by one byte only, because the next 0xFF may itself begin the marker.
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return std::nullopt;  // image data before any frame
    const std::size_t length = be(b, at + 2, 2);
    if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      // After marker, length and a precision byte come height at 5 and width at 7, so 9 bytes are
      // needed.
      if (at + 9 > b.size()) return std::nullopt;
      return PictureSize{be(b, at + 7, 2), be(b, at + 5, 2)};
    }
    if (length < 2) return std::nullopt;
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 leads
    // to 20.
    at += 2 + length;
  }
  return std::nullopt;
}

std::optional<PictureSize> webp(std::string_view b) {
  // 30 bytes cover the furthest read of the three variants below.
  if (b.size() < 30) return std::nullopt;
  const std::string_view chunk = b.substr(12, 4);
  // Stored as size minus one in 24 bits: 63 01 00 is 355, so 356 pixels.
  if (chunk == "VP8X") return PictureSize{le(b, 24, 3) + std::int64_t{1}, le(b, 27, 3) + std::int64_t{1}};
  if (chunk == "VP8L") {
    if (static_cast<unsigned char>(b[20]) != 0x2F) return std::nullopt;
    // Width minus one fills the low 14 bits, height minus one the next 14.
    const std::uint32_t bits = le(b, 21, 4);
    return PictureSize{(bits & 0x3FFF) + std::int64_t{1}, ((bits >> 14) & 0x3FFF) + std::int64_t{1}};
  }
  if (chunk == "VP8 ") {
    if (b.substr(23, 3) != "\x9d\x01\x2a") return std::nullopt;
    // The top two bits of each field are a scaling hint, not part of the size.
    return PictureSize{le(b, 26, 2) & 0x3FFF, le(b, 28, 2) & 0x3FFF};
  }
  return std::nullopt;
}

// ISO base media boxes: every 'ispe' (image spatial extent) property under meta/iprp/ipco.
void ispe_sizes(std::string_view b, int depth, PictureSize& largest, bool& found) {
  std::size_t at = 0;
  // The depth limit bounds the recursion on deeply nested boxes.
  while (depth < 8 && at + 8 <= b.size()) {
    std::uint64_t size = be(b, at, 4);
    const std::string_view type = b.substr(at + 4, 4);
    std::size_t header = 8;
    if (size == 1) {
      if (at + 16 > b.size()) return;
      size = (std::uint64_t{be(b, at + 8, 4)} << 32) | be(b, at + 12, 4);
      header = 16;
    } else if (size == 0) {
      size = b.size() - at;  // to the end
    }
    // A size below the header would stall the loop or underflow the body length. Comparing with
    // the remaining bytes avoids overflow in at + size. Extents found earlier are kept.
    if (size < header || size > b.size() - at) return;
    const std::string_view body = b.substr(at + header, size - header);
    if (type == "meta" && body.size() >= 4) {
      ispe_sizes(body.substr(4), depth + 1, largest, found);  // a full box: version and flags first
    } else if (type == "iprp" || type == "ipco") {
      ispe_sizes(body, depth + 1, largest, found);
    } else if (type == "ispe" && body.size() >= 12) {
      // Each side grows on its own: 400 × 100 and 100 × 300 give 400 × 300.
      largest.width = std::max<std::int64_t>(largest.width, be(body, 4, 4));
      largest.height = std::max<std::int64_t>(largest.height, be(body, 8, 4));
      found = true;
    }
    at += size;
  }
}

std::optional<PictureSize> avif(std::string_view b) {
  PictureSize largest;
  bool found = false;
  ispe_sizes(b, 0, largest, found);
  if (!found) return std::nullopt;
  return largest;
}

}  // namespace

std::optional<PictureSize> header_size(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts_with("\xFF\xD8")) return jpeg(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return gif(b);
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return webp(b);
  // The brand is not examined; a file of this family without an extent ends as nullopt.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return avif(b);
  return std::nullopt;
}

}  // namespace fragtide::desktop::notice
