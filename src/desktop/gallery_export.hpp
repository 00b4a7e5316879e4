#pragma once
// The gallery editor's "save as PNG" in the desktop window: the page hands over only the picture
// (a PNG data URL); the file always comes from the user's save dialog, and the service itself has
// no route that writes files.
//
// The window host calls the operation on a thread of its own per call from the page; one save at
// a time: a second one while the first is open (its dialog showing) is refused at once.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "platform/window_host.hpp"

namespace fragtide::desktop {

inline constexpr const char* kSaveGalleryPng = "save_gallery_png";

class GalleryExportApi final : public platform::ScriptInterface {
 public:
  // The service's base address ("http://127.0.0.1:8799"); saving is allowed only from its editor
  // pages. std::invalid_argument when it is not an absolute http(s) address.
  explicit GalleryExportApi(const std::string& origin);

  // The main window, handed over right after it was created. Kept weakly: the window holds this
  // interface.
  void set_window(std::shared_ptr<platform::Window> window);

  std::vector<std::string> operations() const override;
  Json call(const std::string& operation, const Json& argument) override;

  // Exactly one of {"error": message}, {"cancelled": true}, {"saved": true, "filename": name}.
  // Never throws; a refused or failed save leaves nothing on the disk.
  Json save_gallery_png(const Json& data_url);

 private:
  std::string scheme_;
  std::string authority_;  // host in lower case, ":port" when the address names one
  std::mutex window_mutex_;
  std::weak_ptr<platform::Window> window_;
  std::mutex save_mutex_;  // plain, taken without waiting: one save at a time
};

}  // namespace fragtide::desktop
