/*
 * Feeds decode_png a table of data URLs and compares each result with the table. A row without a
 * message must decode to bytes that encode back to the same URL; a row with one must throw
 * PngError with exactly that text. The fixture assembles the pictures from chunks, so a row can
 * break one rule and keep the rest well formed.
 */
#include "desktop/png_check.hpp"

#include <gtest/gtest.h>

#include "png_fixture.hpp"

namespace fragtide::desktop {
namespace {

using namespace testing;

constexpr const char* kBadForm = "PNG画像の形式またはサイズを確認してください。";
constexpr const char* kBadBase64 = "PNG画像を読み取れません。";
constexpr const char* kNotPng = "PNG画像ではありません。";
constexpr const char* kCorrupt = "PNG画像が破損しています。";
constexpr const char* kBadHeader = "PNGヘッダーが不正です。";
constexpr const char* kNotAccepted = "透過PNGのサイズまたは形式を確認してください。";
constexpr const char* kIncomplete = "PNG画像が完全ではありません。";

const std::string kIdat = chunk("IDAT", "x");
const std::string kIend = chunk("IEND", "");

struct Case {
  const char* name;
  std::string value;
  const char* message;  // nullptr: accepted
};

// gtest finds this through argument-dependent lookup, so it has to stay in the namespace of Case.
// It prints the name instead of a possibly huge value.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The prefix takes 22 characters, so index 40 puts the break 18 characters into the Base64 text. A
// URL shorter than 40 characters would make insert throw.
std::string with_break(std::string url) {
  url.insert(40, "\n");
  return url;
}

std::vector<Case> cases() {
  const std::string good = png();
  // The area rows sit on either side of the limit: 8192 x 4882 is 39,993,344 pixels and passes,
  // one more row makes 40,001,536 and fails. The good file has 62 bytes, so its Base64 ends in a
  // single '=', which bad_padding cuts off to leave 83 characters. In chunk_past_end the length
  // field claims 100 bytes, but only 4 follow the type.
  return {
      {"valid", data_url(good), nullptr},
      {"largest_area", data_url(png(ihdr_data(8192, 4882))), nullptr},
      {"over_area", data_url(png(ihdr_data(8192, 4883))), kNotAccepted},
      {"too_wide", data_url(png(ihdr_data(8193, 1))), kNotAccepted},
      {"zero_height", data_url(png(ihdr_data(1, 0))), kNotAccepted},
      {"rgb_without_alpha", data_url(png(ihdr_data(2, 2, 8, 2))), kNotAccepted},
      {"sixteen_bit", data_url(png(ihdr_data(2, 2, 16, 6))), kNotAccepted},
      {"interlaced", data_url(png(ihdr_data(2, 2, 8, 6, 1))), kNotAccepted},
      {"not_a_data_url", "https://example.invalid/a.png", kBadForm},
      {"jpeg_data_url", "data:image/jpeg;base64," + base64(good), kBadForm},
      {"too_long", "data:image/png;base64," + std::string(kMaxPngDataUrl, 'A'), kBadForm},
      {"line_break", with_break(data_url(png(ihdr_data(300, 300)))), kBadBase64},
      {"bad_padding", data_url(good).substr(0, data_url(good).size() - 1), kBadBase64},
      {"padding_inside", "data:image/png;base64,QQ==QUFB", kBadBase64},
      {"url_safe_alphabet", "data:image/png;base64,-_-_", kBadBase64},
      {"empty_payload", "data:image/png;base64,", kNotPng},
      {"bad_signature", data_url("\x89PNG\r\n\x1a\r" + good.substr(8)), kNotPng},
      {"bad_crc", data_url(kSignature + chunk("IHDR", ihdr_data(2, 2)) + chunk("IDAT", "x", 1) + kIend), kCorrupt},
      {"chunk_past_end",
       data_url(kSignature + chunk("IHDR", ihdr_data(2, 2)) + kIdat + std::string("\0\0\0\x64IEND\0\0\0\0", 12)),
       kCorrupt},
      {"first_chunk_not_header", data_url(kSignature + kIdat + chunk("IHDR", ihdr_data(2, 2)) + kIend), kBadHeader},
      {"header_length", data_url(kSignature + chunk("IHDR", ihdr_data(2, 2) + "x") + kIdat + kIend), kBadHeader},
      {"no_data", data_url(kSignature + chunk("IHDR", ihdr_data(2, 2)) + kIend), kIncomplete},
      {"no_end", data_url(kSignature + chunk("IHDR", ihdr_data(2, 2)) + kIdat), kIncomplete},
      {"trailing_byte", data_url(good + "x"), kIncomplete},
      {"after_end", data_url(good + kIdat), kIncomplete},
      {"signature_only", data_url(kSignature), kIncomplete},
  };
}

class PngCheck : public ::testing::TestWithParam<Case> {};

TEST_P(PngCheck, FirstFailingRuleNamesTheFault) {
  const Case& c = GetParam();
  if (!c.message) {
    const std::string bytes = decode_png(c.value);
    EXPECT_EQ(data_url(bytes), c.value) << "the file comes back unchanged";
    return;
  }
  try {
    decode_png(c.value);
    FAIL() << "accepted";
  } catch (const PngError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
}

// The names become parts of test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, PngCheck, ::testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace fragtide::desktop
