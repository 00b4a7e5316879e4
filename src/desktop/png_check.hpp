#pragma once
// The strict check of the picture the gallery editor hands over for saving: a PNG data URL whose
// file is a complete, CRC-correct, 8-bit RGBA, non-interlaced PNG of bounded size. The picture
// data itself is not decompressed; the check only makes sure that what lands on the user's disk
// is a whole PNG of the expected kind.
#include <stdexcept>
#include <string>
#include <string_view>

namespace fragtide::desktop {

// The value was refused; what() is the Japanese message shown to the user.
class PngError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

inline constexpr std::string_view kPngDataUrlPrefix = "data:image/png;base64,";
inline constexpr std::size_t kMaxPngDataUrl = 24'000'000;  // characters, prefix included
inline constexpr std::uint32_t kMaxPngSide = 8192;
inline constexpr std::uint64_t kMaxPngPixels = 40'000'000;

// The PNG file's bytes of a "data:image/png;base64,..." value, unchanged. Throws PngError with
// the message of the first rule that fails: form and size, strict Base64, signature, each
// chunk's bounds and CRC, the header chunk and the accepted image, completeness.
std::string decode_png(std::string_view data_url);

}  // namespace fragtide::desktop
