#pragma once
// Resolution of a static file request below a mounted folder.
#include <filesystem>
#include <optional>
#include <string_view>

namespace fragtide::web {

// The regular file that `relative` (the decoded path below the mount prefix) names inside
// `root`, or nullopt when it does not exist, is not a regular file, or would leave the folder
// (".." segments, absolute or drive components, NUL or backslash, symbolic links that point out).
std::optional<std::filesystem::path> resolve_static(const std::filesystem::path& root,
                                                    std::string_view relative);

}  // namespace fragtide::web
