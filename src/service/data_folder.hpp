#pragma once
#include <filesystem>

#include "common/env.hpp"

namespace fragtide::service {

using fragtide::EnvLookup;
using fragtide::process_environment;

// The data folder: FRAGTIDE_DATA_DIR when set and not empty (~ expanded, made absolute with
// symbolic links resolved); else, for the desktop program (FRAGTIDE_DESKTOP exactly "1"),
// FRAGTIDE/data under LOCALAPPDATA or ~/.local/share; else "data" in the resource folder.
// Does not create it.
std::filesystem::path choose_data_folder(const EnvLookup& env,
                                         const std::filesystem::path& resource_root);

// Creates the data folder readable by this user only (0700), parents as needed. An existing folder
// of this user's that others can enter is tightened when it is the service's own: it already
// holds the main database, or it is empty. Any other folder (a home folder named by mistake) is
// left as it is. Throws std::filesystem::filesystem_error when the folder cannot be made.
void prepare_data_folder(const std::filesystem::path& folder);

}  // namespace fragtide::service
