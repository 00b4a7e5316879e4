#include "desktop/notice_window/notice_surface.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <cairo-xlib.h>

#include <algorithm>
#include <array>

#include "desktop/app_identity.hpp"

namespace fragtide::desktop::notice {
namespace {

// Reads a CARDINAL list property of a window; empty when absent.
std::vector<long> cardinals(Display* d, ::Window w, const char* name) {
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom property = XInternAtom(d, name, True);
  std::vector<long> out;
  if (property == None) return out;
  if (XGetWindowProperty(d, w, property, 0, 1024, False, XA_CARDINAL, &actual, &format, &count, &after,
                         &data) == Success &&
      data && actual == XA_CARDINAL && format == 32) {
    const auto* values = reinterpret_cast<const long*>(data);  // format 32 arrives as long
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

NoticeSurface::NoticeSurface(const std::string& title) {
  display_ = XOpenDisplay(nullptr);
  if (!display_) throw SurfaceError("no X display");
  const int screen = DefaultScreen(display_);
  const ::Window root = RootWindow(display_, screen);

  // Clicks must reach the game below: without the input shape there is no click-through.
  int shape_event = 0, shape_error = 0, major = 0, minor = 0;
  if (!XShapeQueryExtension(display_, &shape_event, &shape_error) ||
      !XShapeQueryVersion(display_, &major, &minor) || (major == 1 && minor < 1) || major < 1) {
    XCloseDisplay(display_);
    throw SurfaceError("X server without input shapes");
  }

  // A 32-bit visual lets the rounded corners show what lies below (with a compositor); without
  // one the window still works, with dark corners.
  XVisualInfo info{};
  int depth = DefaultDepth(display_, screen);
  if (XMatchVisualInfo(display_, screen, 32, TrueColor, &info)) {
    visual_ = info.visual;
    depth = 32;
    colormap_ = XCreateColormap(display_, root, visual_, AllocNone);
    own_colormap_ = true;
  } else {
    visual_ = DefaultVisual(display_, screen);
    colormap_ = DefaultColormap(display_, screen);
  }
  // Not managed by the window manager (override-redirect). A managed window asks for "above" and
  // gets the window manager's above layer, which lies below the layer of a focused full-screen
  // window (openbox, Xfwm, and others stack so): the game would cover the notices. Unmanaged, the
  // window is stacked by the X server alone; keep_on_top() raises it again should anything cover it.
  XSetWindowAttributes attributes{};
  attributes.colormap = colormap_;
  attributes.border_pixel = 0;
  attributes.background_pixel = 0;
  attributes.event_mask = ExposureMask | StructureNotifyMask;
  attributes.override_redirect = True;
  window_ = XCreateWindow(display_, root, 0, 0, 1, 1, 0, depth, InputOutput, visual_,
                          CWColormap | CWBorderPixel | CWBackPixel | CWEventMask | CWOverrideRedirect, &attributes);

  // Never focused: no input hint, no WM_TAKE_FOCUS, and a user time of 0 (not focused on map).
  XWMHints wm{};
  wm.flags = InputHint | StateHint;
  wm.input = False;
  wm.initial_state = NormalState;
  XClassHint klass{};
  std::string res_name = "mirvo-stream-notices";
  std::string res_class = MAIN_ID;
  klass.res_name = res_name.data();
  klass.res_class = res_class.data();
  Xutf8SetWMProperties(display_, window_, title.c_str(), title.c_str(), nullptr, 0, nullptr, &wm, &klass);
  const Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  const long user_time = 0;
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_USER_TIME", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(&user_time), 1);
  // What the window is, for compositors and tools that look (the window manager leaves it alone):
  // a notification (utility where notifications are unknown), above the others, in neither
  // taskbar nor pager, without decorations.
  set_atoms("_NET_WM_WINDOW_TYPE", "ATOM", {"_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_UTILITY"});
  set_atoms("_NET_WM_STATE", "ATOM", {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER"});
  const std::array<long, 5> motif{2, 0, 0, 0, 0};  // decorations given: none
  const Atom motif_atom = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
  XChangeProperty(display_, window_, motif_atom, motif_atom, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(motif.data()), static_cast<int>(motif.size()));

  // Click-through: an empty input region, so every click falls to the window below.
  XShapeCombineRectangles(display_, window_, ShapeInput, 0, 0, nullptr, 0, ShapeSet, YXBanded);
  XFlush(display_);
}

NoticeSurface::~NoticeSurface() {
  XDestroyWindow(display_, window_);
  if (own_colormap_) XFreeColormap(display_, colormap_);
  XCloseDisplay(display_);
}

int NoticeSurface::connection_fd() const { return ConnectionNumber(display_); }

void NoticeSurface::set_atoms(const char* property, const char* type, const std::vector<const char*>& values) {
  std::vector<Atom> atoms;
  for (const char* v : values) atoms.push_back(XInternAtom(display_, v, False));
  XChangeProperty(display_, window_, XInternAtom(display_, property, False), XInternAtom(display_, type, False),
                  32, PropModeReplace, reinterpret_cast<const unsigned char*>(atoms.data()),
                  static_cast<int>(atoms.size()));
}

Rect NoticeSurface::work_area() {
  const int screen = DefaultScreen(display_);
  const ::Window root = RootWindow(display_, screen);
  Rect monitor{0, 0, static_cast<double>(DisplayWidth(display_, screen)),
               static_cast<double>(DisplayHeight(display_, screen))};
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(display_, &event_base, &error_base)) {
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count)) {
      const XRRMonitorInfo* chosen = count > 0 ? &monitors[0] : nullptr;
      for (int i = 0; i < count; ++i) {
        if (monitors[i].primary) chosen = &monitors[i];
      }
      if (chosen) monitor = {double(chosen->x), double(chosen->y), double(chosen->width), double(chosen->height)};
      XRRFreeMonitors(monitors);
    }
  }
  const auto areas = cardinals(display_, root, "_NET_WORKAREA");
  const auto current = cardinals(display_, root, "_NET_CURRENT_DESKTOP");
  const std::size_t desk = current.empty() ? 0 : static_cast<std::size_t>(std::max(0L, current[0]));
  if (areas.size() < 4 * (desk + 1)) return monitor;
  // The panels' reservation lies in the desktop-wide work area; the monitor bounds it.
  const double x0 = std::max(monitor.x, double(areas[4 * desk]));
  const double y0 = std::max(monitor.y, double(areas[4 * desk + 1]));
  const double x1 = std::min(monitor.x + monitor.width, double(areas[4 * desk] + areas[4 * desk + 2]));
  const double y1 = std::min(monitor.y + monitor.height, double(areas[4 * desk + 1] + areas[4 * desk + 3]));
  if (x1 <= x0 || y1 <= y0) return monitor;
  return {x0, y0, x1 - x0, y1 - y0};
}

void NoticeSurface::place(int left, int top, int width, int height) {
  width_ = std::max(1, width);
  height_ = std::max(1, height);
  // A fixed size at a position the program chose: window managers neither move nor resize it.
  XSizeHints hints{};
  hints.flags = USPosition | PPosition | PSize | PMinSize | PMaxSize;
  hints.x = left;
  hints.y = top;
  hints.width = hints.min_width = hints.max_width = width_;
  hints.height = hints.min_height = hints.max_height = height_;
  XSetWMNormalHints(display_, window_, &hints);
  XMoveResizeWindow(display_, window_, left, top, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
  XFlush(display_);
}

void NoticeSurface::show() {
  if (shown_) {
    XRaiseWindow(display_, window_);
  } else {
    XMapRaised(display_, window_);
    shown_ = true;
  }
  XFlush(display_);
}

bool NoticeSurface::keep_on_top() {
  if (!shown_) return false;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) return false;
  // Bottom to top. Anything after this window was created or raised since: raise again. Only
  // this window's own stacking is touched (no request about another client's window, which
  // might be gone by then), and raising over a window that hides nothing shows no change.
  const bool topmost = count > 0 && children[count - 1] == window_;
  if (children) XFree(children);
  if (topmost) return false;
  XRaiseWindow(display_, window_);
  XFlush(display_);
  return true;
}

void NoticeSurface::hide() {
  if (!shown_) return;
  XWithdrawWindow(display_, window_, DefaultScreen(display_));
  shown_ = false;
  XFlush(display_);
}

void NoticeSurface::paint(cairo_surface_t* content, double opacity) {
  cairo_surface_t* target = cairo_xlib_surface_create(display_, window_, visual_, width_, height_);
  cairo_t* cr = cairo_create(target);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, content, 0, 0);
  cairo_paint_with_alpha(cr, std::clamp(opacity, 0.0, 1.0));
  cairo_destroy(cr);
  cairo_surface_flush(target);
  cairo_surface_destroy(target);
  XFlush(display_);
}

void NoticeSurface::beep() {
  XBell(display_, 0);
  XFlush(display_);
}

bool NoticeSurface::take_events() {
  bool exposed = false;
  while (XPending(display_) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == Expose || event.type == MapNotify) exposed = true;
  }
  return exposed;
}

}  // namespace fragtide::desktop::notice
