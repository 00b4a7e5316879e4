/*
 * Splits a template into segments once, then matches request paths against them by position. A
 * caller runs match first to fill the parameters and then types_ok or check_types on the same map,
 * because match itself accepts text in integer segments. Nothing changes after construction.
 */
#include "web/path_template.hpp"

#include <charconv>
#include <cstdint>
#include <stdexcept>

#include "common/errors.hpp"

namespace fragtide::web {
namespace {

// The parts are views into the path. Empty parts are kept: "/" gives one empty part and "/a/"
// gives "a" and "", so a trailing slash changes the count. A path without a leading slash gives no
// parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.empty() || path.front() != '/') return parts;
  path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

// The whole text must be one decimal number that fits 64 signed bits. "-5" passes; "+5", " 5",
// "5x" and an empty text do not.
bool is_int_text(std::string_view s) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
}

PathTemplate::PathTemplate(std::string pattern) : pattern_(std::move(pattern)) {
  if (pattern_.empty() || pattern_.front() != '/') {
    throw std::invalid_argument("path template must start with /: " + pattern_);
  }
  for (std::string_view part : split_path(pattern_)) {
    Segment seg;
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view inner = part.substr(1, part.size() - 2);
      const auto colon = inner.find(':');
      seg.is_param = true;
      // Without a colon the count is npos, so substr takes the whole inner text as the name.
      seg.text = std::string(inner.substr(0, colon));
      if (colon != std::string_view::npos) {
        if (inner.substr(colon + 1) != "int") {
          throw std::invalid_argument("unknown parameter type in " + pattern_);
        }
        seg.is_int = true;
      }
      if (seg.text.empty()) throw std::invalid_argument("unnamed parameter in " + pattern_);
    } else {
      seg.text = std::string(part);
    }
    segments_.push_back(std::move(seg));
  }
}

bool PathTemplate::match(std::string_view path, std::map<std::string, std::string>& params) const {
  const auto parts = split_path(path);
  if (parts.size() != segments_.size()) return false;
  // Values are collected aside so that a failed match leaves the caller's params untouched. If a
  // template repeats a name, the last segment's value stays.
  std::map<std::string, std::string> found;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Segment& seg = segments_[i];
    if (!seg.is_param) {
      if (parts[i] != seg.text) return false;
    } else {
      if (parts[i].empty()) return false;
      found[seg.text] = std::string(parts[i]);
    }
  }
  params = std::move(found);
  return true;
}

bool PathTemplate::types_ok(const std::map<std::string, std::string>& params) const {
  for (const Segment& seg : segments_) {
    if (!seg.is_int) continue;
    const auto it = params.find(seg.text);
    if (it == params.end() || !is_int_text(it->second)) return false;
  }
  return true;
}

void PathTemplate::check_types(const std::map<std::string, std::string>& params) const {
  if (!types_ok(params)) throw ValidationError("path parameter is not an integer");
}

}  // namespace fragtide::web
