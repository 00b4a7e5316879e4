/*
 * Turns plain values (a work area, settings, a snapshot's JSON) into what the notice window draws.
 * read_notices builds the views, with image_key choosing each picture key, and identity_of
 * condenses views and settings into one comparable value. read_notices leaves mtime_ns at 0, so
 * the caller must fill it before identity_of if a changed picture file is to count as a change.
 * Only SeenNotices keeps state between calls.
 */
#include "desktop/notice_window/notice_model.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <typeinfo>

#include "common/json.hpp"

namespace fragtide::desktop::notice {

WindowLayout layout_window(const Rect& work_area, std::int64_t size_percent, std::size_t count,
                           std::string_view position) {
  // A count of 0 is laid out as one card, which also keeps the division below defined. Ten cards
  // at 100 percent in a height of 1080 get scale 1040 / 1120, about 0.93, and so fill exactly
  // 1040.
  const double n = static_cast<double>(std::max<std::size_t>(count, 1));
  WindowLayout l;
  // The cards shrink below the chosen size only when they would not fit the work area's height.
  l.scale = std::min(static_cast<double>(size_percent) / 100.0,
                     (work_area.height - kWorkAreaReserve) / (n * kCardStep));
  l.width = std::min(kWindowWidth * l.scale, work_area.width - kWorkAreaReserve);
  l.height = n * kCardStep * l.scale;
  // An unknown position lands at the bottom right, since both tests fall through to the far edge.
  l.left = position.ends_with("left") ? work_area.x + kEdgeGap
                                      : work_area.x + work_area.width - l.width - kEdgeGap;
  l.top = position.starts_with("top") ? work_area.y + kEdgeGap
                                      : work_area.y + work_area.height - l.height - kEdgeGap;
  l.text_width = std::max(120.0, l.width - 110.0 * l.scale);
  return l;
}

std::optional<std::string> image_key(std::string_view url) {
  constexpr std::string_view prefix = "/gift-image/";
  constexpr std::size_t digits = 64;
  // The length test comes first so that the key below is always a full 64 characters.
  if (!url.starts_with(prefix) || url.size() < prefix.size() + digits) return std::nullopt;
  const std::string_view key = url.substr(prefix.size(), digits);
  const bool hex = std::all_of(key.begin(), key.end(), [](char ch) {
    return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
  });
  if (!hex) return std::nullopt;
  const std::string_view rest = url.substr(prefix.size() + digits);
  if (!rest.empty()) {
    // Only a version query may follow: "?v=" and at least one character, none a slash.
    if (!rest.starts_with("?v=") || rest.size() == 3 || rest.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  return std::string(key);
}

std::string source_badge(std::string_view source) {
  if (source == "simulation") return "【テスト通知】";
  if (source == "tiktoklive") return "【TikTok LIVE】";
  if (source == "tikfinity") return "【TikFinity】";
  return "【取得元未確認】";
}

std::vector<NoticeView> read_notices(const Json& active, std::size_t max_visible) {
  std::vector<NoticeView> out;
  if (!active.is_array()) return out;
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  for (const Json& n : active) {
    // Tested before each append, so a limit of 0 gives an empty list and the surplus is cut from
    // the end.
    if (out.size() >= max_visible) break;
    NoticeView v;
    v.id = number(member(n, "id"), lo, hi);
    const Json& updated = member(n, "updated_at");
    v.updated_at = updated.is_number() ? updated.get<double>() : 0.0;
    v.source = text_value(member(n, "source"));
    v.sender = text_value(member(n, "sender"));
    v.name = text_value(member(n, "name"));
    v.count = number(member(n, "count"), lo, hi);
    const Json& url = member(n, "image_url");
    // The key stays empty for a missing or foreign address; the notice itself is still listed.
    if (url.is_string()) v.key = image_key(url.get_ref<const std::string&>());
    out.push_back(std::move(v));
  }
  return out;
}

Identity identity_of(const Json& settings, const std::vector<NoticeView>& notices) {
  Identity id;
  id.settings = canonical_dump(settings);
  for (const auto& n : notices) {
    id.notices.emplace_back(n.id, n.updated_at);
    id.mtimes.push_back(n.mtime_ns);
  }
  return id;
}

bool SeenNotices::admit(const std::vector<NoticeView>& notices) {
  bool fresh = false;
  // The insert must stand left of the ||: the other way round, the first new id would
  // short-circuit the rest and leave them unrecorded.
  for (const auto& n : notices) fresh = ids_.insert(n.id).second || fresh;
  if (ids_.size() > kLimit) {
    // The result is already settled, so forgetting here cannot alter it; an older id that returns
    // later counts as new again.
    ids_.clear();
    for (const auto& n : notices) ids_.insert(n.id);
  }
  return fresh;
}

std::string error_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence free as the deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // The last part of the qualified name is the kind; namespaces and library versions say nothing.
  if (const auto cut = name.rfind("::"); cut != std::string::npos) name.erase(0, cut + 2);
  return name;
}

}  // namespace fragtide::desktop::notice
