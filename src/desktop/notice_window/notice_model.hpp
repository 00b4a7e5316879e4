#pragma once
// What the notice window shows, worked out without a display: which gift picture a notice
// refers to, the window's size and place in the work area, the source badge, the identity that
// decides whether anything must be redrawn, and the notices already seen once (fresh notices
// fade in and may beep; merged ones do not).
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/errors.hpp"

namespace fragtide::desktop::notice {

// Card geometry in units at scale 1: a card is 106 high with a margin of 6 below it.
inline constexpr double kCardHeight = 106;
inline constexpr double kCardMargin = 6;
inline constexpr double kCardStep = kCardHeight + kCardMargin;
inline constexpr double kWindowWidth = 420;
inline constexpr double kEdgeGap = 20;        // from the work area's edges
inline constexpr double kWorkAreaReserve = 40;  // two edge gaps the window never covers

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Rect&) const = default;
};

// The window for `count` (at least 1) notices with the `size` setting in percent and the
// `position` setting ("top-left", "top-right", "bottom-left", "bottom-right").
struct WindowLayout {
  double scale = 1;
  double width = 0;   // window and card width
  double height = 0;  // count × 112 × scale
  double left = 0;
  double top = 0;
  double text_width = 0;  // the text column beside the picture
};
WindowLayout layout_window(const Rect& work_area, std::int64_t size_percent, std::size_t count,
                           std::string_view position);

// The 64 lower-case hex digits of a local gift picture address "/gift-image/<key>" with an
// optional "?v=<version>" (a version without slashes); nullopt for anything else.
std::optional<std::string> image_key(std::string_view image_url);

// The badge line's start for a notice's source.
std::string source_badge(std::string_view source);
// Appended to the badge when the mascot stands in for a missing or unreadable gift picture.
inline constexpr const char* kImageMissing = " 画像未取得";

// One active notice as the window draws it.
struct NoticeView {
  std::int64_t id = 0;
  double updated_at = 0;
  std::string source;
  std::string sender;
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> key;  // picture key when the address is a local one
  std::int64_t mtime_ns = 0;       // the cached picture file's modification time, 0 without one
};

// The notices of a snapshot's `active` list, in order; at most `max_visible` of them.
std::vector<NoticeView> read_notices(const Json& active, std::size_t max_visible);

// The drawn state: the whole settings document, (id, updated_at) of each notice in order, and
// the picture files' modification times. Equal identities draw the same window.
struct Identity {
  std::string settings;
  std::vector<std::pair<std::int64_t, double>> notices;
  std::vector<std::int64_t> mtimes;
  bool operator==(const Identity&) const = default;
};
Identity identity_of(const Json& settings, const std::vector<NoticeView>& notices);

// Notice ids shown at least once. Kept small: past 1000 ids it shrinks to the current ones.
class SeenNotices {
 public:
  static constexpr std::size_t kLimit = 1000;
  // Records the current notices; true when at least one of them had not been seen.
  bool admit(const std::vector<NoticeView>& notices);
  bool contains(std::int64_t id) const { return ids_.contains(id); }
  std::size_t size() const { return ids_.size(); }

 private:
  std::unordered_set<std::int64_t> ids_;
};

// A short name of a failure's type for the window's error texts ("runtime_error", "type_error").
std::string error_kind(const std::exception& e);

}  // namespace fragtide::desktop::notice
