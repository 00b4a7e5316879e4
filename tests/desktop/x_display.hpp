#pragma once
// The X server the desktop tests run on (Xvfb), seen from outside the program under test: find a
// window by its title, ask it to close as a window manager would, press keys and click as a user
// would (XTest), and look at what it shows.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _XDisplay Display;

namespace fragtide::testing {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

class XDisplay {
 public:
  XDisplay();  // the display in DISPLAY; throws when there is none
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // A mapped top-level window titled exactly `title` (UTF-8), waited for up to `limit`.
  std::optional<unsigned long> wait_for_window(const std::string& title, std::chrono::milliseconds limit);
  // A shown window that no window manager handles (a menu, a tooltip), waited for up to `limit`.
  std::optional<unsigned long> wait_for_popup(std::chrono::milliseconds limit);
  bool exists(unsigned long window);
  // The window that has the keyboard focus.
  unsigned long focused();
  // WM_CLASS: instance and class name, by which X11 desktops group windows.
  std::pair<std::string, std::string> wm_class(unsigned long window);
  // The window's place on the screen.
  Rect geometry(unsigned long window);
  // WM_DELETE_WINDOW, as a window manager's close button sends it.
  void request_close(unsigned long window);
  void focus(unsigned long window);
  void key(const std::string& keysym);  // to the focused window
  void click(int x, int y);             // left button at a screen position
  // Share of the pixels in `area` (window coordinates) that are not `rgb` (0xRRGGBB).
  double share_unlike(unsigned long window, Rect area, unsigned rgb);
  // Share of the pixels in `area` that are none of `colours`.
  double share_unlike(unsigned long window, Rect area, const std::vector<unsigned>& colours);
  void save_png(unsigned long window, const std::filesystem::path& file);

 private:
  Display* display_;
};

}  // namespace fragtide::testing
