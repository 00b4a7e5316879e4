/*
 * Reads, converts and writes JSON values whose objects keep their members in insertion order. Both
 * parse functions send the library's parse events through DepthLimitedBuilder, which counts
 * nesting and passes the events on to the DOM builder; they differ only in how they report a
 * failure. The lookups and conversions answer a value of the wrong type with a fallback instead of
 * an exception, so they can be chained without type checks. dump keeps the member order, while
 * canonical_dump sorts it away, so two objects that differ only in that order give the same text.
 */
#include "common/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "common/text.hpp"

namespace fragtide {

// The test follows the stored type and never reads a text's meaning, so "0" and "false" are true
// because they are not empty.
bool truthy(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return v.get<double>() != 0.0;
    case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !v.empty();
    default: return false;
  }
}

// The reference points into `obj` or to one shared null, so it must not outlive `obj`; calling
// this on a temporary leaves it dangling. Because a miss gives null, member(member(x, "a"), "b")
// works even when "a" is absent.
const Json& member(const Json& obj, std::string_view key) {
  static const Json null_value;
  if (!obj.is_object()) return null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// Tells a member that is present with the value null from one that is missing, which `member`
// cannot do.
bool has_member(const Json& obj, std::string_view key) {
  return obj.is_object() && obj.find(key) != obj.end();
}

static std::string float_text(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a format argument to_chars picks the shortest text that reads back as the same double,
  // so 600.0 comes out as "600" and gets its ".0" below, while 1e30 comes out as "1e+30" and stays
  // so.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, res.ptr);
  // Keep a visible fraction for whole floats ("600.0"), as the JSON text of the value reads.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string text_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float_text(v.get<double>());
    case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Json::value_t::null: return "";
    default: return dump(v);
  }
}

static std::int64_t clamp(std::int64_t x, std::int64_t lo, std::int64_t hi) {
  // If lo is greater than hi, the outer max makes lo win.
  return std::max(lo, std::min(hi, x));
}

// Parses an optionally signed run of ASCII digits; saturates far outside any clamp range.
static std::optional<std::int64_t> parse_whole(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::int64_t value = 0;
  constexpr std::int64_t cap = std::numeric_limits<std::int64_t>::max() / 10 - 10;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Below the cap, ten times the value plus a digit still fits in 64 bits. From the cap on,
    // further digits are checked but no longer added: "12345678901234567890" stops at
    // 1234567890123456789. The value therefore never overflows, and negating it at the end is
    // sound too.
    if (value < cap) value = value * 10 + (s[i] - '0');
  }
  return negative ? -value : value;
}

std::int64_t number(const Json& v, std::int64_t lo, std::int64_t hi) {
  std::int64_t x = lo;
  switch (v.type()) {
    case Json::value_t::boolean: x = v.get<bool>() ? 1 : 0; break;
    case Json::value_t::number_integer: x = v.get<std::int64_t>(); break;
    case Json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      // A plain cast of a value above the signed maximum would turn negative and clamp to lo
      // instead of hi.
      x = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
              ? std::numeric_limits<std::int64_t>::max()
              : static_cast<std::int64_t>(u);
      break;
    }
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return lo;
      // Casting a double outside the 64-bit range is undefined behaviour, so values near either
      // end (about 9.22e18) are pinned before the cast. This also takes in the infinities; NaN
      // compares false with everything and had to be sorted out earlier.
      if (d >= 9.2e18) x = std::numeric_limits<std::int64_t>::max();
      else if (d <= -9.2e18) x = std::numeric_limits<std::int64_t>::min();
      else x = static_cast<std::int64_t>(std::trunc(d));
      break;
    }
    case Json::value_t::string: {
      // The whole trimmed text must be a number: " 12 " gives 12, but "12.5", "1e3" and "12a" give
      // lo, not a leading part.
      auto parsed = parse_whole(text::trim(v.get_ref<const std::string&>()));
      if (!parsed) return lo;
      x = *parsed;
      break;
    }
    default: return lo;
  }
  return clamp(x, lo, hi);
}

std::string dump(const Json& v) {
  // The replace handler writes invalid UTF-8 as U+FFFD; the library's default handler would throw
  // on such a string.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Appends to one shared string while it recurses, so {"b":1,"a":[2,3]} becomes {"a": [2, 3], "b":
// 1}. Arrays keep their order, since it is part of their meaning. Numbers keep their type: 1 and
// 1.0 give different texts.
static void canonical_into(const Json& v, std::string& out) {
  if (v.is_object()) {
    // Holds pointers to the values to avoid copying whole subtrees; `v` must stay unchanged until
    // the loop below ends.
    std::vector<std::pair<std::string, const Json*>> items;
    for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), &it.value());
    // UTF-8 byte order equals code point order.
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) out += ", ";
      first = false;
      out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
      out += ": ";
      canonical_into(*val, out);
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ", ";
      first = false;
      canonical_into(item, out);
    }
    out += ']';
  } else {
    out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

std::string canonical_dump(const Json& v) {
  std::string out;
  canonical_into(v, out);
  return out;
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels") {}

namespace {

// Builds the value through the library's own DOM builder and stops the parse at the first array or
// object that would open one level too many, before anything deeper is read or allocated.
class DepthLimitedBuilder {
 public:
  DepthLimitedBuilder(Json& out, bool allow_exceptions) : dom_(out, allow_exceptions) {}

  bool too_deep() const { return too_deep_; }

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  // open() comes first, so a refused level never reaches the DOM builder. Returning false from an
  // event makes the library stop the parse.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  // Closing gives the level back, so only nesting counts and not the number of containers:
  // "[[],[]]" never goes beyond depth 2.
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }
  // A template because the library reports different exception types here. The DOM builder throws
  // the exception or returns false, depending on the flag given to the constructor.
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  bool open() {
    // Level 100 is still accepted; the 101st sets the flag, by which a caller can tell this stop
    // from a syntax error.
    if (++depth_ <= kMaxJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

// The JSON library reads a NUL byte as the end of the input, which would accept "{}\0anything";
// no JSON text holds one (control characters in strings are escaped), so it is refused here.
constexpr std::string_view kNul("\0", 1);

// The text "null" gives an optional that holds a JSON null, which is not the same as nullopt.
// Anything but white space after the value makes the parse fail.
std::optional<Json> parse_json(std::string_view text) {
  if (text.find(kNul) != std::string_view::npos) return std::nullopt;
  Json out;
  DepthLimitedBuilder builder(out, false);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder);
  if (!ok || builder.too_deep() || out.is_discarded()) return std::nullopt;
  return out;
}

Json parse_json_or_throw(std::string_view text) {
  if (const auto nul = text.find(kNul); nul != std::string_view::npos) {
    // The library counts byte positions from 1, hence the added one: in "{}" followed by a NUL the
    // index is 2 and the reported byte is 3.
    throw Json::parse_error::create(101, nul + 1, "syntax error: unexpected NUL byte", nullptr);
  }
  Json out;
  DepthLimitedBuilder builder(out, true);
  // A syntax error throws from inside the parse; a stop for depth returns false.
  if (!Json::sax_parse(text.begin(), text.end(), &builder) || builder.too_deep()) throw JsonTooDeep();
  return out;
}

}  // namespace fragtide
