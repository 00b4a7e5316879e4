/*
 * Turns a PNG data URL into the bytes of the file and throws PngError at the first rule it breaks.
 * decode_png leads: it tests prefix and length, decodes the Base64 text, compares the signature
 * and then walks the chunks, with check_header judging the first one. A chunk's bounds are tested
 * before its CRC is read, and its CRC before its content is used, so the order of the steps
 * matters.
 */
#include "desktop/png_check.hpp"

#include <zlib.h>

#include <array>
#include <cstdint>

namespace fragtide::desktop {
namespace {

constexpr const char* kBadForm = "PNG画像の形式またはサイズを確認してください。";
constexpr const char* kBadBase64 = "PNG画像を読み取れません。";
constexpr const char* kNotPng = "PNG画像ではありません。";
constexpr const char* kCorrupt = "PNG画像が破損しています。";
constexpr const char* kBadHeader = "PNGヘッダーが不正です。";
constexpr const char* kNotAccepted = "透過PNGのサイズまたは形式を確認してください。";
constexpr const char* kIncomplete = "PNG画像が完全ではありません。";

constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64, nothing tolerated: whole groups of four, '=' only as the last one or two
// characters, no white space or other characters anywhere.
std::string decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) throw PngError(kBadBase64);
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  // Padding stays out of the loop, so an '=' anywhere else reaches base64_value and is refused.
  // "QUI=" has three data characters and gives the two bytes "AB".
  const std::size_t data_chars = text.size() - padding;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_chars; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) throw PngError(kBadBase64);
    // Bits already written out leave at the top of the unsigned value. At most 12 unwritten bits
    // are held at once, so 32 are enough.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

// Big-endian. Going through uint8_t keeps a negative char from filling the higher bits; the caller
// must make sure that four bytes exist at `at`.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

std::uint32_t crc_of(std::string_view bytes) {
  uLong crc = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; a chunk is bounded by the 24 MB data URL, far below that.
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  return static_cast<std::uint32_t>(crc);
}

// Reads 13 bytes without a length check of its own, so decode_png has to compare the IHDR length
// first.
void check_header(std::string_view data) {
  const std::uint32_t width = read_u32(data, 0);
  const std::uint32_t height = read_u32(data, 4);
  const auto depth = std::uint8_t(data[8]), colour = std::uint8_t(data[9]), compression = std::uint8_t(data[10]),
             filter = std::uint8_t(data[11]), interlace = std::uint8_t(data[12]);
  // The side limit alone would let 8192 x 8192 = 67,108,864 pixels through. With both limits 8192
  // x 4882 passes and 8192 x 4883 does not.
  const bool size_ok = width >= 1 && width <= kMaxPngSide && height >= 1 && height <= kMaxPngSide &&
                       std::uint64_t(width) * height <= kMaxPngPixels;
  // 8-bit truecolour with alpha, the only form the transparent gallery picture has.
  const bool form_ok = depth == 8 && colour == 6 && compression == 0 && filter == 0 && interlace == 0;
  if (!size_ok || !form_ok) throw PngError(kNotAccepted);
}

}  // namespace

std::string decode_png(std::string_view data_url) {
  if (!data_url.starts_with(kPngDataUrlPrefix) || data_url.size() > kMaxPngDataUrl) throw PngError(kBadForm);
  // The prefix test guarantees a comma, and the first one ends the prefix.
  std::string png = decode_base64_strict(data_url.substr(data_url.find(',') + 1));
  const std::string_view bytes = png;
  if (bytes.size() < kSignature.size() || bytes.substr(0, kSignature.size()) != kSignature) throw PngError(kNotPng);

  std::size_t at = kSignature.size();
  bool first = true, seen_data = false, ended = false;
  // An empty chunk takes 12 bytes: length, type and CRC. `at` never passes the size, so the
  // subtraction cannot wrap.
  while (bytes.size() - at >= 12) {
    const std::uint64_t length = read_u32(bytes, at);
    // In 64 bits a length close to 4 GiB cannot wrap round and slip under the size test.
    const std::uint64_t end = at + 12 + length;
    if (end > bytes.size()) throw PngError(kCorrupt);
    const std::string_view type = bytes.substr(at + 4, 4);
    const std::string_view type_and_data = bytes.substr(at + 4, 4 + length);
    // The CRC covers type and data but not the length. For the IHDR at 8 with length 13, `end` is
    // 33 and the CRC stands at 29.
    if (crc_of(type_and_data) != read_u32(bytes, end - 4)) throw PngError(kCorrupt);
    if (first) {
      if (type != "IHDR" || length != 13) throw PngError(kBadHeader);
      check_header(bytes.substr(at + 8, 13));
      first = false;
    }
    if (type == "IDAT") seen_data = true;
    at = end;
    if (type == "IEND") {
      ended = true;
      break;
    }
  }
  // Bytes after IEND or a remainder too short for a chunk leave `at` short of the size; `first` is
  // still set when no chunk was read at all.
  if (at != bytes.size() || first || !ended || !seen_data) throw PngError(kIncomplete);
  return png;
}

}  // namespace fragtide::desktop
