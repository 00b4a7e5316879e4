/*
 * Turns an icon file into one square GdkPixbuf. The whole file is read into memory and its ICO
 * directory, if it has one, is searched for the best entry. A PNG entry is cut out and decoded
 * alone, while other input reaches the loader whole.
 */
#include "desktop/icon_picture.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>
#include <string>

#include "platform/window_host.hpp"

namespace fragtide::desktop {
namespace {

// Reads from the last byte down, so bytes 10 01 give 0x0110 = 272; callers check the bounds first.
std::uint32_t little(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

std::optional<IcoEntry> best_ico_entry(std::string_view file, int size) {
  if (file.size() < 6 || little(file, 0, 2) != 0 || little(file, 2, 2) != 1) return std::nullopt;
  const std::size_t count = little(file, 4, 2);
  if (count == 0 || file.size() < 6 + 16 * count) return std::nullopt;
  std::optional<IcoEntry> best;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    IcoEntry entry;
    entry.size = static_cast<unsigned char>(file[at]) == 0 ? 256 : static_cast<unsigned char>(file[at]);
    entry.length = little(file, at + 8, 4);
    entry.offset = little(file, at + 12, 4);
    // Testing the offset first keeps the subtraction from wrapping. One bad entry rejects the
    // whole directory.
    if (entry.length == 0 || entry.offset > file.size() || entry.length > file.size() - entry.offset)
      return std::nullopt;
    // For size 32, entries 16, 48, 256, 32 make best 16, then 48, stay at 48, then 32.
    if (!best) {
      best = entry;
    } else if (best->size >= size) {
      if (entry.size >= size && entry.size < best->size) best = entry;  // a closer large enough one
    } else if (entry.size > best->size) {
      best = entry;  // larger: large enough, or at least the closest from below
    }
  }
  return best;
}

GdkPixbuf* load_icon(const std::filesystem::path& file, int size) {
  GError* error = nullptr;
  GdkPixbuf* picture = nullptr;
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw platform::WindowError("icon " + file.string() + " not read");
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  std::string_view data = bytes;
  // The offset was checked against the file size, so compare cannot throw here.
  if (const auto entry = best_ico_entry(bytes, size); entry && bytes.compare(entry->offset, 4, "\x89PNG") == 0)
    data = data.substr(entry->offset, entry->length);
  gdk_pixbuf_loader_set_size(loader, size, size);
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data.data()), data.size(), &error) &&
      gdk_pixbuf_loader_close(loader, &error)) {
    picture = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the picture, so this reference keeps it alive past the unref below.
    if (picture) g_object_ref(picture);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  if (!picture) {
    // Copied before g_clear_error frees the message.
    const std::string reason = error ? error->message : "not a picture";
    g_clear_error(&error);
    throw platform::WindowError("icon " + file.string() + " not loaded: " + reason);
  }
  return picture;
}

}  // namespace fragtide::desktop
