// Fuzz target for URL and path decoding: percent-decoding of paths and query strings, the route
// path templates, query parameters, and the resolution of a static file path below its folder.
// Beyond "no crash": decode(encode(x)) == x in both the path and the form encoding, text without
// escapes decodes to itself, a matched template rebuilds the decoded path exactly with non-empty
// single-segment parameters, the integer check agrees with the handler's integer read, a query
// built from encoded pairs gives each first value back, and a resolved static file always lies
// inside its folder.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "web/path_template.hpp"
#include "web/request.hpp"
#include "web/server.hpp"
#include "web/static_files.hpp"
#include "web/url_codec.hpp"

namespace {

using namespace fragtide;
using fuzz::require;
namespace fs = std::filesystem;

// Every byte as %XX, in upper or lower case hex as `lower_hex` says; with `form`, spaces as "+".
std::string encode_all(std::string_view s, bool lower_hex, bool form) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = lower_hex ? kLower : kUpper;
  std::string out;
  for (const char c : s) {
    if (form && c == ' ') {
      out += '+';
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The service's own templates, one with an integer segment.
const std::vector<web::PathTemplate>& templates() {
  static const std::vector<web::PathTemplate> all{
      web::PathTemplate("/overlay/{overlay_key}"), web::PathTemplate("/api/public/{overlay_key}"),
      web::PathTemplate("/api/connection/{operation}"),
      web::PathTemplate("/api/gift-catalog/{gift_id:int}/display-name"),
      web::PathTemplate("/api/live")};
  return all;
}

// The template with its parameters written in.
std::string rebuild(std::string_view pattern, const std::map<std::string, std::string>& params) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '{') {
      out += pattern[i++];
      continue;
    }
    const std::size_t close = pattern.find('}', i);
    std::string name(pattern.substr(i + 1, close - i - 1));
    name = name.substr(0, name.find(':'));
    out += params.at(name);
    i = close + 1;
  }
  return out;
}

// A static folder with a file, a file below a sub-folder, and links that point inside and out.
const fs::path& static_root() {
  static const fs::path root = [] {
    const fs::path dir = fs::temp_directory_path() / ("fragtide-fuzz-static-" + std::to_string(::getpid()));
    fs::create_directories(dir / "sub");
    std::ofstream(dir / "a.txt") << "a";
    std::ofstream(dir / "sub" / "b.txt") << "b";
    std::ofstream(dir.parent_path() / (dir.filename().string() + "-secret.txt")) << "secret";
    std::error_code ec;
    fs::create_symlink("a.txt", dir / "in", ec);
    fs::create_symlink("/etc", dir / "out", ec);
    fs::create_symlink("../" + dir.filename().string() + "-secret.txt", dir / "up", ec);
    return fs::weakly_canonical(dir);
  }();
  return root;
}

bool inside(const fs::path& file, const fs::path& root) {
  const std::string f = file.string(), r = root.string() + "/";
  return f.compare(0, r.size(), r) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A request target longer than the header limit is refused before anything decodes it.
  static const std::size_t kHeaderLimit = web::ServerOptions{}.header_limit;
  if (size > kHeaderLimit) return 0;
  FuzzedDataProvider in(data, size);

  // Round trips of one text through both encodings.
  const std::string text = in.ConsumeRandomLengthString(256);
  const bool lower_hex = in.ConsumeBool();
  require(web::percent_decode(encode_all(text, lower_hex, false)) == text, "decode(encode(x)) == x");
  require(web::percent_decode(encode_all(text, lower_hex, true), true) == text,
          "form decode(form encode(x)) == x");
  if (text.find('%') == std::string::npos) {
    require(web::percent_decode(text) == text, "text without escapes decodes to itself");
  }

  // Query parameters built from encoded pairs give back the first value of each name.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::string query;
  const int pair_count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < pair_count; ++i) {
    pairs.emplace_back(in.ConsumeRandomLengthString(32), in.ConsumeRandomLengthString(32));
    if (!query.empty()) query += '&';
    query += encode_all(pairs.back().first, lower_hex, true) + "=" +
             encode_all(pairs.back().second, lower_hex, true);
  }
  web::Request request;
  request.query_string = query;
  for (const auto& pair : pairs) {
    const std::string& name = pair.first;
    const auto first = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
    require(request.query(name) == first->second, "a query parameter reads back its first value");
  }

  // The rest is a request target, split and decoded as the server does.
  const std::string target = in.ConsumeRemainingBytesAsString();
  const auto q = target.find('?');
  const std::string path = web::percent_decode(std::string_view(target).substr(0, q));
  require(path.size() <= target.size(), "decoding never lengthens");
  request.query_string = q == std::string::npos ? "" : target.substr(q + 1);
  (void)request.query("event");

  for (const web::PathTemplate& t : templates()) {
    std::map<std::string, std::string> params;
    if (!t.match(path, params)) continue;
    for (const auto& [name, value] : params) {
      require(!value.empty() && value.find('/') == std::string::npos,
              "a path parameter is one non-empty segment");
    }
    require(rebuild(t.pattern(), params) == path, "a matched template rebuilds the path");
    request.params = params;
    bool read = true;
    try {
      for (const auto& [name, value] : params) {
        if (t.pattern().find("{" + name + ":int}") != std::string::npos) (void)request.param_int(name);
      }
    } catch (const ValidationError&) {
      read = false;
    }
    require(read == t.types_ok(params), "the integer check agrees with the integer read");
  }

  // The static mount serves the decoded path below "/static/".
  if (path.starts_with("/static/")) {
    const auto file = web::resolve_static(static_root(), std::string_view(path).substr(7));
    require(!file || (inside(*file, static_root()) && fs::is_regular_file(*file)),
            "a static file resolves inside its folder");
  }
  return 0;
}
