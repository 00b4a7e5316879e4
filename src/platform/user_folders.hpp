#pragma once
// The signed-in user's own folders, where the programs keep their data. Environment variables
// come first, so that a test (or a user) can move them.
#include <filesystem>

#include "common/env.hpp"

namespace fragtide::platform {

// Linux: HOME, else the account's home folder. Windows: USERPROFILE, else the profile folder the
// system names. The working folder when neither can be had.
std::filesystem::path home_folder(const EnvLookup& env);

// Where a program keeps its data on this machine for this user: LOCALAPPDATA when set and not
// empty; else Windows' local application data folder, or ~/.local/share on Linux.
std::filesystem::path local_app_data(const EnvLookup& env);

}  // namespace fragtide::platform
