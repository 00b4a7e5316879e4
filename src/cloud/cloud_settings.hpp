#pragma once
// The settings document a creator's profile exchanges with the cloud account, and the lossless
// mapping between it and the cloud's tables. Pure functions: nothing here touches the store or
// the network, so after any error both sides are as they were.
//
// Lengths count Unicode code points; an integer is a JSON whole number (never a boolean, never a
// number written with a fraction).
#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/errors.hpp"

namespace fragtide::cloud {

// A document or snapshot that does not fit. Answered as 400 with the message as it is.
class SettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A local document that does not fit.
inline constexpr std::string_view kLocalSettingsMessage =
    "設定の形式・範囲が未対応です。元のデータは変更していません";
// A cloud snapshot that does not fit.
inline constexpr std::string_view kCloudSettingsMessage =
    "クラウド設定は未対応の形式です。自動で上書きせず、確認してください";

// Local action -> cloud effect; REVERSE is its exact inverse.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> EFFECTS{{
    {"kills_plus", "current_plus"},
    {"kills_minus", "current_minus"},
    {"target_plus", "target_plus"},
    {"target_minus", "target_minus"},
}};
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 4> REVERSE{{
    {"current_plus", "kills_plus"},
    {"current_minus", "kills_minus"},
    {"target_plus", "target_plus"},
    {"target_minus", "target_minus"},
}};

// The gallery's optional members, in the order the normalised document and the cloud keep them.
inline constexpr std::array<std::string_view, 8> GALLERY_OPTIONS{
    "image_size", "max_items", "align", "background",
    "background_opacity", "text_color", "animate", "show_details"};

// Checks a document and returns its normalised form: exactly the known members, in a fixed
// order, `gift_id` filled in; card objects pass through whole. The argument is never changed.
// Throws SettingsError(kLocalSettingsMessage) at the first failed check.
Json validate(const Json& document);

// The body member `p_document` of the cloud save: profile, preferences, rule rows and gallery
// rows. Validates first (SettingsError as validate).
Json to_cloud(const Json& document);

// The normalised document rebuilt from a cloud snapshot; nullopt when the snapshot says no
// settings exist. Throws SettingsError(kCloudSettingsMessage) for anything that does not fit,
// a document failing validation included.
std::optional<Json> from_cloud(const Json& snapshot);

}  // namespace fragtide::cloud
