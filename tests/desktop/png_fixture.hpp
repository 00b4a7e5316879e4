#pragma once
// A tiny PNG writer for the desktop tests: chunks with correct (or deliberately wrong) CRCs, so
// every picture a test needs is built in the test and no image file is committed.
#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypto.hpp"

namespace fragtide::desktop::testing {

inline void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

inline std::string chunk(std::string_view type, std::string_view data, std::uint32_t crc_delta = 0) {
  std::string out;
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))) + crc_delta);
  return out;
}

inline std::string ihdr_data(std::uint32_t w, std::uint32_t h, int depth = 8, int colour = 6, int interlace = 0) {
  std::string d;
  put_u32(d, w);
  put_u32(d, h);
  d += char(depth);
  d += char(colour);
  d += '\0';
  d += '\0';
  d += char(interlace);
  return d;
}

inline const std::string kSignature{"\x89PNG\r\n\x1a\n", 8};

// A structurally complete PNG; the IDAT payload is not a real image (the check never inflates it).
inline std::string png(std::string ihdr = ihdr_data(2, 2)) {
  return kSignature + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x63\x00\x00", 5)) + chunk("IEND", "");
}

// Standard, padded Base64 (the URL-safe form with its two letters swapped back and padding added).
inline std::string base64(std::string_view bytes) {
  std::string text = crypto::b64url(crypto::Bytes(bytes.begin(), bytes.end()));
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  return text;
}

inline std::string data_url(std::string_view bytes) { return "data:image/png;base64," + base64(bytes); }

}  // namespace fragtide::desktop::testing
