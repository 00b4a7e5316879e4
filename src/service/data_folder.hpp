#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace fragtide::service {

// Reads one environment variable; nullopt when unset. A seam so that tests can choose.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;
EnvLookup process_environment();

// The data folder: FRAGTIDE_DATA_DIR when set and not empty (~ expanded, made absolute with
// symbolic links resolved); else, for the desktop program (FRAGTIDE_DESKTOP exactly "1"),
// FRAGTIDE/data under LOCALAPPDATA or ~/.local/share; else "data" in the resource folder.
// Does not create it.
std::filesystem::path choose_data_folder(const EnvLookup& env,
                                         const std::filesystem::path& resource_root);

}  // namespace fragtide::service
