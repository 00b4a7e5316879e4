// Fuzz target for the export's PNG check: the input is tried as the page's text itself and, so
// that the chunk walk sees arbitrary files, as the bytes of a file wrapped in a data URL. It must
// end in the file or in the check's own refusal; an accepted file is the input unchanged, starts
// with the signature and ends with an IEND chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/png_check.hpp"

namespace {

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = std::uint8_t(bytes[i]) << 16 | std::uint8_t(bytes[i + 1]) << 8 | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void check(const std::string& value) {
  using namespace fragtide::desktop;
  try {
    const std::string png = decode_png(value);
    if (base64(png) != value.substr(value.find(',') + 1)) std::abort();
    if (png.size() < 8 + 12 + 13 + 12 + 12 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) std::abort();
    if (png.compare(png.size() - 8, 4, "IEND") != 0) std::abort();
  } catch (const PngError&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(std::string(input));
  check(std::string(fragtide::desktop::kPngDataUrlPrefix) + base64(input));
  return 0;
}
