#pragma once
#include <filesystem>
#include <string>

namespace fragtide {

// The resource folder (static/, assets/, ui_locales/, version.json). The one place that decides
// it: FRAGTIDE_RESOURCES when set and not empty, else "resources" beside the executable when it
// exists (installed layout), else the source tree's resources folder.
std::filesystem::path resource_root();
// The product version: the "version" member of version.json in the given resource folder, read
// once per folder and kept. Throws std::runtime_error when the file is missing or malformed.
std::string product_version(const std::filesystem::path& root);

}  // namespace fragtide
