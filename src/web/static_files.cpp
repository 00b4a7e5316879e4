#include "web/static_files.hpp"

#include <system_error>

namespace fragtide::web {

std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view relative) {
  namespace fs = std::filesystem;
  fs::path joined = root;
  bool any = false;
  while (!relative.empty()) {
    const auto slash = relative.find('/');
    const std::string_view seg = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view{} : relative.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // Backslashes and colons would be separators or drive names on Windows.
    if (seg == ".." || seg.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
      return std::nullopt;
    }
    joined /= fs::path(std::string(seg));
    any = true;
  }
  if (!any) return std::nullopt;

  std::error_code ec;
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) return std::nullopt;
  // The resolved file must still lie inside the folder (a symbolic link may point elsewhere).
  auto b = base.begin();
  auto r = real.begin();
  for (; b != base.end(); ++b, ++r) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator of the base
    if (r == real.end() || *b != *r) return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec) || ec) return std::nullopt;
  return real;
}

}  // namespace fragtide::web
