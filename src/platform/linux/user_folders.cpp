/*
 * Resolves each folder through a chain of fallbacks in which an empty variable counts as unset;
 * with LOCALAPPDATA unset, a HOME of /home/a gives /home/a/.local/share.
 */
#include "platform/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include "common/paths.hpp"

namespace fragtide::platform {

std::filesystem::path home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return path_from_utf8(*home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::current_path();
}

std::filesystem::path local_app_data(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return path_from_utf8(*local);
  return home_folder(env) / ".local" / "share";
}

}  // namespace fragtide::platform
