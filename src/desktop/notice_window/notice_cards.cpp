#include "desktop/notice_window/notice_cards.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "desktop/notice_window/picture_header.hpp"

namespace fragtide::desktop::notice {
namespace {

template <class T>
struct GUnref {
  void operator()(T* p) const { g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GUnref<T>>;

Surface adopt(cairo_surface_t* s) {
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    throw std::runtime_error("cairo surface: out of memory");
  }
  return Surface(s, cairo_surface_destroy);
}

// Size within the thumbnail bound, aspect kept, never enlarged.
std::pair<int, int> fit(int w, int h) {
  if (w <= PictureCache::kMaxSide && h <= PictureCache::kMaxSide) return {w, h};
  const double s = std::min(static_cast<double>(PictureCache::kMaxSide) / w,
                            static_cast<double>(PictureCache::kMaxSide) / h);
  return {std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s)))};
}

bool above_limit(std::int64_t w, std::int64_t h) {
  return w > PictureCache::kPixelLimit || h > PictureCache::kPixelLimit || w * h > PictureCache::kPixelLimit;
}

// The loader announces the picture's size from its header. For a format whose header was not
// read here, a picture above the limit is stopped there: a zero size makes the PNG, JPEG and GIF
// loaders give up before they set aside memory for the pixels (a smaller non-zero size would still
// decode the whole picture first and shrink it afterwards, so a few bytes claiming 30000 × 30000
// pixels would take gigabytes).
void on_size_prepared(GdkPixbufLoader* loader, int w, int h, gpointer too_large) {
  if (above_limit(w, h)) {
    *static_cast<bool*>(too_large) = true;
    gdk_pixbuf_loader_set_size(loader, 0, 0);
    return;
  }
  const auto [fw, fh] = fit(w, h);
  if (fw != w || fh != h) gdk_pixbuf_loader_set_size(loader, fw, fh);
}

std::string read_picture(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw PictureError("picture not readable");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

GPtr<GdkPixbuf> decode(const std::string& bytes) {
  // Refused from the header before any loader sees the bytes.
  if (const auto size = header_size(bytes); size && above_limit(size->width, size->height))
    throw PictureError("picture above the pixel limit");
  // The cache files carry no format in their name; the loader recognises it from the bytes.
  GPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  bool too_large = false;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &too_large);
  // In pieces, so that nothing more is handed over once the header has been refused.
  constexpr std::size_t kPiece = 64 * 1024;
  bool written = true;
  for (std::size_t at = 0; written && !too_large && at < bytes.size(); at += kPiece) {
    GError* error = nullptr;
    written = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(bytes.data() + at),
                                      std::min(kPiece, bytes.size() - at), &error);
    g_clear_error(&error);
  }
  GError* error = nullptr;
  const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
  g_clear_error(&error);
  if (too_large) throw PictureError("picture above the pixel limit");
  GdkPixbuf* frame = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!written || !closed || !frame) throw PictureError("picture not decodable");
  g_object_ref(frame);
  GPtr<GdkPixbuf> pixbuf(frame);
  // Some loaders ignore the requested size; shrink here then.
  const int w = gdk_pixbuf_get_width(frame);
  const int h = gdk_pixbuf_get_height(frame);
  if (const auto [fw, fh] = fit(w, h); fw != w || fh != h) {
    GdkPixbuf* smaller = gdk_pixbuf_scale_simple(frame, fw, fh, GDK_INTERP_BILINEAR);
    if (!smaller) throw PictureError("picture not scalable");
    pixbuf.reset(smaller);
  }
  return pixbuf;
}

// gdk-pixbuf keeps straight RGB(A) bytes; Cairo wants premultiplied native-endian ARGB words.
Surface to_surface(GdkPixbuf* pixbuf) {
  const int w = gdk_pixbuf_get_width(pixbuf);
  const int h = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < (alpha ? 4 : 3)) {
    throw PictureError("picture of an unsupported pixel layout");
  }
  Surface s = adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  cairo_surface_flush(s.get());
  const int src_stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* src = gdk_pixbuf_read_pixels(pixbuf);
  unsigned char* dst = cairo_image_surface_get_data(s.get());
  const int dst_stride = cairo_image_surface_get_stride(s.get());
  for (int y = 0; y < h; ++y) {
    const guchar* p = src + static_cast<std::ptrdiff_t>(y) * src_stride;
    auto* q = reinterpret_cast<std::uint32_t*>(dst + static_cast<std::ptrdiff_t>(y) * dst_stride);
    for (int x = 0; x < w; ++x, p += channels) {
      const std::uint32_t a = alpha ? p[3] : 255;
      const auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
      q[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
    }
  }
  cairo_surface_mark_dirty(s.get());
  return s;
}

struct Rgb {
  double r, g, b;
};
constexpr Rgb hex(std::uint32_t v) {
  return {((v >> 16) & 0xff) / 255.0, ((v >> 8) & 0xff) / 255.0, (v & 0xff) / 255.0};
}
void set(cairo_t* cr, Rgb c) { cairo_set_source_rgb(cr, c.r, c.g, c.b); }

constexpr Rgb kCardBackground = hex(0xF9F2FF);
constexpr Rgb kCardBorder = hex(0xD4BAEE);
constexpr double kBorder = 2;  // not scaled

void rounded(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::max(0.0, std::min({r, w / 2, h / 2}));
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

// One single-line text cut with an ellipsis to the width; returns the height it took.
double text_line(cairo_t* cr, const std::string& text, double size, Rgb colour, double x, double y,
                 double width) {
  GPtr<PangoLayout> layout(pango_cairo_create_layout(cr));
  PangoFontDescription* font = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(font, size * PANGO_SCALE);
  pango_layout_set_font_description(layout.get(), font);
  pango_font_description_free(font);
  pango_layout_set_single_paragraph_mode(layout.get(), TRUE);
  pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
  pango_layout_set_ellipsize(layout.get(), PANGO_ELLIPSIZE_END);
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  set(cr, colour);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout.get());
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout.get(), &w, &h);
  return h;
}

void draw_card(cairo_t* cr, const WindowLayout& l, const Card& card, double top) {
  const double s = l.scale;
  const double height = kCardHeight * s;
  // The border lies inside the card's bounds, the background under it.
  rounded(cr, 0, top, l.width, height, 18 * s);
  set(cr, kCardBackground);
  cairo_fill(cr);
  rounded(cr, kBorder / 2, top + kBorder / 2, l.width - kBorder, height - kBorder, 18 * s - kBorder / 2);
  cairo_set_line_width(cr, kBorder);
  set(cr, kCardBorder);
  cairo_stroke(cr);

  const double inset = kBorder + 12 * s;  // border, then padding
  const double cx = inset, cy = top + inset;
  const double cw = l.width - 2 * inset, ch = height - 2 * inset;
  cairo_save(cr);
  cairo_rectangle(cr, cx, cy, std::max(0.0, cw), std::max(0.0, ch));
  cairo_clip(cr);

  // The picture: a 64 square, centred in the row's height, the picture fitted inside it.
  const double side = 64 * s;
  if (cairo_surface_t* pic = card.picture.get()) {
    const double pw = cairo_image_surface_get_width(pic), ph = cairo_image_surface_get_height(pic);
    const double fit = std::min(side / pw, side / ph);
    const double px = cx + (side - pw * fit) / 2, py = cy + (ch - side) / 2 + (side - ph * fit) / 2;
    cairo_save(cr);
    cairo_translate(cr, px, py);
    cairo_scale(cr, fit, fit);
    cairo_set_source_surface(cr, pic, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }

  const double tx = cx + side + 12 * s;
  double ty = cy;
  const NoticeView& n = card.notice;
  std::string badge = source_badge(n.source);
  if (card.picture_missing) badge += kImageMissing;
  ty += text_line(cr, badge, 10 * s, hex(0x8B6AAB), tx, ty, l.text_width);
  ty += text_line(cr, n.sender + "さんから", 13 * s, hex(0x65567C), tx, ty, l.text_width);
  ty += text_line(cr, n.name, 16 * s, hex(0x68417F), tx, ty, l.text_width);
  text_line(cr, "×" + std::to_string(n.count), 20 * s, hex(0xB15E94), tx, ty, l.text_width);
  cairo_restore(cr);
}

}  // namespace

Surface PictureCache::load(const std::filesystem::path& file, std::int64_t mtime_ns) {
  auto key = std::make_pair(file.string(), mtime_ns);
  if (const Entry* hit = cache_.find(key)) {
    if (!hit->picture) throw PictureError(hit->refusal);
    return hit->picture;
  }
  // A file that cannot be read now may be readable on the next redraw: not remembered.
  const std::string bytes = read_picture(file);
  try {
    const auto pixbuf = decode(bytes);
    return cache_.insert(key, Entry{to_surface(pixbuf.get()), {}}).picture;
  } catch (const PictureError& e) {
    // The same bytes would be refused again: the refusal is kept like a picture, so a redraw
    // does not decode them again.
    cache_.insert(key, Entry{nullptr, e.what()});
    throw;
  }
}

std::int64_t file_mtime_ns(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

Surface draw_cards(const WindowLayout& layout, const std::vector<Card>& cards) {
  const int w = std::max(1, static_cast<int>(std::ceil(layout.width)));
  const int h = std::max(1, static_cast<int>(std::ceil(layout.height)));
  Surface out = adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
  cairo_t* cr = cairo_create(out.get());
  for (std::size_t i = 0; i < cards.size(); ++i) {
    draw_card(cr, layout, cards[i], static_cast<double>(i) * kCardStep * layout.scale);
  }
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) throw std::runtime_error(cairo_status_to_string(status));
  cairo_surface_flush(out.get());
  return out;
}

}  // namespace fragtide::desktop::notice
