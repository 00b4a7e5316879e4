#include "service/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace fragtide::service {
namespace {

std::filesystem::path home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::current_path();
}

}  // namespace

EnvLookup process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::filesystem::path choose_data_folder(const EnvLookup& env,
                                         const std::filesystem::path& resource_root) {
  namespace fs = std::filesystem;
  if (auto dir = env("FRAGTIDE_DATA_DIR"); dir && !dir->empty()) {
    std::string text = *dir;
    if (text == "~" || text.rfind("~/", 0) == 0) text = (home_folder(env) / text.substr(text.size() > 1 ? 2 : 1)).string();
    // weakly_canonical resolves symbolic links of the existing part and keeps the rest.
    return fs::weakly_canonical(fs::absolute(text));
  }
  if (env("FRAGTIDE_DESKTOP") == std::optional<std::string>("1")) {
    if (auto local = env("LOCALAPPDATA"); local && !local->empty())
      return fs::path(*local) / "FRAGTIDE" / "data";
    return home_folder(env) / ".local" / "share" / "FRAGTIDE" / "data";
  }
  return resource_root / "data";
}

}  // namespace fragtide::service
