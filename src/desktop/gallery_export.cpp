/*
 * Saves the picture that the gallery editor page hands over as a PNG file the user picks. A call
 * passes through a fixed series of gates: no other save running, window still alive, window
 * showing an editor page of the configured address, data that decodes as PNG, a chosen path ending
 * in .png. Only then is the file written. Refusals and failures come back to the page as JSON
 * rather than as exceptions.
 */
#include "desktop/gallery_export.hpp"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/files.hpp"
#include "desktop/png_check.hpp"

namespace fragtide::desktop {
namespace {

constexpr const char* kBusy = "PNG保存の操作が進行中です。";
constexpr const char* kWrongPage = "ギャラリー編集画面から保存してください。";
constexpr const char* kNotPngName = "ファイル名の末尾を.pngにして保存してください。";
constexpr const char* kSaveFailed = "PNGを保存できませんでした。保存先の空き容量・書き込み権限を確認してください。";

// The pages the gallery editor lives on: the dashboard, the editor page and its embedded form.
constexpr std::array<std::string_view, 3> kEditorPaths{"/dashboard", "/gift-gallery", "/gift-gallery/embed"};

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

struct Address {
  std::string scheme;
  std::string authority;
  std::string path;
};

std::optional<Address> split(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Address address{lower(parsed->scheme()), lower(parsed->encoded_host()), std::string(parsed->encoded_path())};
  if (parsed->has_port()) address.authority += ":" + std::string(parsed->port());
  return address;
}

Json error(const char* message) { return Json{{"error", message}}; }

}  // namespace

GalleryExportApi::GalleryExportApi(const std::string& origin) {
  const auto address = split(origin);
  if (!address || (address->scheme != "http" && address->scheme != "https"))
    throw std::invalid_argument("gallery export: not an http(s) base address: " + origin);
  scheme_ = address->scheme;
  authority_ = address->authority;
}

void GalleryExportApi::set_window(std::shared_ptr<platform::Window> window) {
  std::lock_guard guard(window_mutex_);
  window_ = window;
}

std::vector<std::string> GalleryExportApi::operations() const { return {kSaveGalleryPng}; }

Json GalleryExportApi::call(const std::string& operation, const Json& argument) {
  if (operation == kSaveGalleryPng) return save_gallery_png(argument);
  return error(kSaveFailed);
}

Json GalleryExportApi::save_gallery_png(const Json& data_url) {
  std::unique_lock guard(save_mutex_, std::try_to_lock);
  if (!guard.owns_lock()) return error(kBusy);
  try {
    std::shared_ptr<platform::Window> window;
    {
      // Held just long enough to take a strong reference, so set_window never waits behind an open
      // save dialog.
      std::lock_guard window_guard(window_mutex_);
      window = window_.lock();
    }
    if (!window) return error(kSaveFailed);

    const auto shown = split(window->current_url());
    // The path must match exactly: "/dashboard" passes, "/dashboard/" does not.
    if (!shown || shown->scheme != scheme_ || shown->authority != authority_ ||
        std::find(kEditorPaths.begin(), kEditorPaths.end(), shown->path) == kEditorPaths.end())
      return error(kWrongPage);

    std::string png;
    try {
      png = decode_png(data_url.is_string() ? data_url.get_ref<const std::string&>() : std::string_view{});
    } catch (const PngError& e) {
      return Json{{"error", e.what()}};
    }

    const auto chosen = window->save_file(platform::SaveDialog{"MIRVO-STREAM-gifts.png", "PNG画像 (*.png)", "*.png"});
    if (!chosen) return Json{{"cancelled", true}};
    // Checked before anything is written. "gifts.PNG" passes; "gifts" has an empty extension and
    // is refused.
    if (lower(chosen->extension().string()) != ".png") return error(kNotPngName);

    // Written beside the target and renamed over it: a failed write leaves nothing behind.
    platform::write_file_atomically(*chosen, png);
    return Json{{"saved", true}, {"filename", chosen->filename().string()}};
  } catch (const std::exception&) {
    return error(kSaveFailed);
  }
}

}  // namespace fragtide::desktop
