#pragma once
// Window icons from the program's icon files. gdk-pixbuf reads ICO files only with bitmap
// entries, while the shipped icon holds PNG entries (the usual form since 256 × 256 icons), so
// the ICO directory is read here and the best PNG entry decoded as a PNG.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

typedef struct _GdkPixbuf GdkPixbuf;

namespace fragtide::desktop {

struct IcoEntry {
  int size = 0;              // width in pixels (256 for the 0 of the directory)
  std::uint32_t offset = 0;  // of the picture in the file
  std::uint32_t length = 0;
};

// The entry to show at `size` pixels: the smallest one at least that large, else the largest.
// Nothing when `file` is not an ICO file or an entry points outside it.
std::optional<IcoEntry> best_ico_entry(std::string_view file, int size);

// The picture in `file` (ICO, PNG or anything gdk-pixbuf reads) scaled to size × size; a new
// reference. Throws platform::WindowError naming the file and the reason.
GdkPixbuf* load_icon(const std::filesystem::path& file, int size);

}  // namespace fragtide::desktop
