/*
 * Finds, drives and captures windows over one Xlib connection, opened by the constructor and
 * closed by the destructor. The two waits poll the root window's children and return a window id,
 * which callers pass on to the other methods. Keys and clicks go through XTest to the server, not
 * to a window id, so focus or screen position decides who receives them. Methods that send input
 * or requests flush or sync before returning, because Xlib would otherwise keep the requests in
 * its buffer.
 */
#include "x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fragtide::testing {
namespace {

std::string title_of(Display* display, Window window) {
  Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length is counted in 32-bit units, so 4096 allows up to 16384 bytes of title. Asking for
  // UTF8_STRING means a missing property, or one of another type, leaves the title empty.
  if (XGetWindowProperty(display, window, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  return title;
}

}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("no X display (run the desktop tests under xvfb-run)");
}

XDisplay::~XDisplay() { XCloseDisplay(display_); }

std::optional<unsigned long> XDisplay::wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The check comes after the body, so even a limit of zero gives one full look at the windows.
  do {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      std::optional<unsigned long> found;
      // XQueryTree lists children from bottom to top, so counting down finds the topmost match
      // first. With 3 children the indices are 2, 1, 0; with none the body never runs.
      for (unsigned i = count; i-- > 0 && !found;) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
            title_of(display_, children[i]) == title)
          found = children[i];
      }
      if (children) XFree(children);
      if (found) return found;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

std::optional<unsigned long> XDisplay::wait_for_popup(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::optional<unsigned long> found;
    // Popups come and go: one gone between the two requests is no error of the test.
    XSync(display_, False);
    // X errors arrive late, and Xlib's default handler ends the process. The sync before this line
    // hands errors of earlier requests to the old handler; the sync after the loop collects this
    // block's errors while they are still ignored. Both are needed around the swap.
    auto* old = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count)) {
      for (unsigned i = count; i-- > 0 && !found;) {
        XWindowAttributes attributes;
        // An InputOnly window can be mapped and viewable yet draws nothing, so the class is tested
        // too.
        if (XGetWindowAttributes(display_, children[i], &attributes) && attributes.map_state == IsViewable &&
            attributes.override_redirect && attributes.c_class == InputOutput)
          found = children[i];
      }
      if (children) XFree(children);
    }
    XSync(display_, False);
    XSetErrorHandler(old);
    if (found) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// The result can also be None (0) or PointerRoot (1), which are not ids of real windows.
unsigned long XDisplay::focused() {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

// True only while the window is viewable: one that is destroyed, unmapped or inside an unmapped
// parent gives false. The error handler is swapped as in wait_for_popup, since asking about a
// destroyed id raises an X error.
bool XDisplay::exists(unsigned long window) {
  XWindowAttributes attributes;
  XSync(display_, False);
  auto* old = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  const bool found = XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  XSync(display_, False);
  XSetErrorHandler(old);
  return found;
}

// Xlib allocates both strings, so they are copied and then freed one by one. A window without the
// property gives two empty strings.
std::pair<std::string, std::string> XDisplay::wm_class(unsigned long window) {
  XClassHint hint{};
  std::pair<std::string, std::string> names;
  if (XGetClassHint(display_, window, &hint)) {
    names = {hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return names;
}

Rect XDisplay::geometry(unsigned long window) {
  XWindowAttributes attributes;
  XGetWindowAttributes(display_, window, &attributes);
  Window child = 0;
  int x = 0, y = 0;
  // The attributes hold a position relative to the parent, which may be a window manager's frame.
  // Translating the window's own origin gives screen coordinates: at (4, 24) inside a borderless
  // frame at (100, 50) it yields (104, 74).
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
  return Rect{x, y, attributes.width, attributes.height};
}

void XDisplay::request_close(unsigned long window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  // That client decides what to do, so the window may still exist when this returns.
  XSendEvent(display_, window, False, NoEventMask, &event);
  XFlush(display_);
}

void XDisplay::focus(unsigned long window) {
  XRaiseWindow(display_, window);
  // The server refuses focus for a window that is not viewable, so wait until it is shown before
  // calling this.
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

void XDisplay::key(const std::string& keysym) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keysym.c_str()));
  XTestFakeKeyEvent(display_, code, True, 0);
  XTestFakeKeyEvent(display_, code, False, 0);
  XSync(display_, False);
}

void XDisplay::click(int x, int y) {
  XTestFakeMotionEvent(display_, -1, x, y, 0);
  XSync(display_, False);
  // The motion is synced first and given 50 ms, so the program can react to the pointer's arrival
  // before the button goes down.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  XTestFakeButtonEvent(display_, 1, True, 0);
  XTestFakeButtonEvent(display_, 1, False, 0);
  XSync(display_, False);
}

double XDisplay::share_unlike(unsigned long window, Rect area, unsigned rgb) {
  return share_unlike(window, area, std::vector<unsigned>{rgb});
}

double XDisplay::share_unlike(unsigned long window, Rect area, const std::vector<unsigned>& colours) {
  XImage* image = XGetImage(display_, window, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap);
  if (!image) return 0;
  // The comparison below keeps the low 24 bits, so 0xff102030 matches 0x102030. In a 10 by 10
  // area, 25 pixels outside the list give 0.25.
  long unlike = 0;
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x)
      if (std::find(colours.begin(), colours.end(), XGetPixel(image, x, y) & 0xffffff) == colours.end()) ++unlike;
  XDestroyImage(image);
  return static_cast<double>(unlike) / (static_cast<double>(area.width) * area.height);
}

void XDisplay::save_png(unsigned long window, const std::filesystem::path& file) {
  const Rect area = geometry(window);
  XImage* image = XGetImage(display_, window, 0, 0, area.width, area.height, AllPlanes, ZPixmap);
  if (!image) throw std::runtime_error("window contents not readable");
  // Three bytes a pixel with no padding between rows, which the row stride of width * 3 below
  // relies on. In a picture 10 wide, pixel (2, 1) starts at (1 * 10 + 2) * 3 = 36.
  std::vector<guchar> pixels(static_cast<std::size_t>(area.width) * area.height * 3);
  for (int y = 0; y < area.height; ++y)
    for (int x = 0; x < area.width; ++x) {
      const unsigned long pixel = XGetPixel(image, x, y);
      guchar* out = &pixels[(static_cast<std::size_t>(y) * area.width + x) * 3];
      out[0] = (pixel >> 16) & 0xff;
      out[1] = (pixel >> 8) & 0xff;
      out[2] = pixel & 0xff;
    }
  XDestroyImage(image);
  std::filesystem::create_directories(file.parent_path());
  // The pixbuf borrows the buffer without copying it, and the null destroy function leaves
  // ownership with the vector. `pixels` must therefore outlive `picture`.
  GdkPixbuf* picture = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, FALSE, 8, area.width, area.height,
                                                area.width * 3, nullptr, nullptr);
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(picture, file.c_str(), "png", &error, nullptr);
  g_object_unref(picture);
  if (!saved) {
    // The message is copied before g_clear_error frees it.
    const std::string reason = error ? error->message : "unknown";
    g_clear_error(&error);
    throw std::runtime_error("screenshot not saved: " + reason);
  }
}

}  // namespace fragtide::testing
