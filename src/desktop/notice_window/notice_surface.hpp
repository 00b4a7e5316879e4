#pragma once
// The notice window on the X server: borderless, transparent where the X server offers a
// 32-bit visual, kept above other windows (full-screen ones included), never focused, out of the
// taskbar and pager, and click-through (an empty input shape). It owns its own connection to the X server, so the
// thread that runs the notice window never shares Xlib or GDK state with the desktop program's
// GTK thread.
#include <X11/Xlib.h>
#include <cairo.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "desktop/notice_window/notice_model.hpp"

namespace fragtide::desktop::notice {

class SurfaceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NoticeSurface {
 public:
  // Opens the display named by DISPLAY and creates the (unmapped) window. Throws SurfaceError.
  explicit NoticeSurface(const std::string& title);
  ~NoticeSurface();
  NoticeSurface(const NoticeSurface&) = delete;
  NoticeSurface& operator=(const NoticeSurface&) = delete;

  ::Window window() const { return window_; }
  int connection_fd() const;

  // The primary monitor's work area: the monitor less the desktop's panels (_NET_WORKAREA of the
  // current desktop), the whole monitor when the window manager publishes none.
  Rect work_area();

  // Moves and sizes the window (whole pixels); it cannot be resized by the user.
  void place(int left, int top, int width, int height);
  void show();  // maps and raises without taking focus
  // Raises the shown window again when another window has been stacked above it (a full-screen
  // game that raised itself). True when it raised.
  bool keep_on_top();
  void hide();
  bool shown() const { return shown_; }
  // Shows `content` (placed at the window's origin) with the given opacity.
  void paint(cairo_surface_t* content, double opacity);
  // The desktop bell.
  void beep();
  // Reads the X events that have arrived; true when part of the window must be painted again.
  bool take_events();

 private:
  void set_atoms(const char* property, const char* type, const std::vector<const char*>& values);

  Display* display_ = nullptr;
  ::Window window_ = 0;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  bool own_colormap_ = false;
  int width_ = 1;
  int height_ = 1;
  bool shown_ = false;
};

}  // namespace fragtide::desktop::notice
