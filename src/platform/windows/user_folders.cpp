/*
 * Finds each folder by trying the environment, then the shell's known folders, then a last resort;
 * an empty path from known_folder means the lookup failed and moves the caller on to its next
 * choice.
 */
#include "platform/user_folders.hpp"

#include <shlobj.h>
#include <windows.h>

#include "common/paths.hpp"

namespace fragtide::platform {
namespace {

std::filesystem::path known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  std::filesystem::path found;
  if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path))) found = path;
  // Needed after a failed call too; freeing null does nothing.
  CoTaskMemFree(path);
  return found;
}

}  // namespace

std::filesystem::path home_folder(const EnvLookup& env) {
  if (auto home = env("USERPROFILE"); home && !home->empty()) return path_from_utf8(*home);
  if (auto profile = known_folder(FOLDERID_Profile); !profile.empty()) return profile;
  return std::filesystem::current_path();
}

std::filesystem::path local_app_data(const EnvLookup& env) {
  if (auto local = env("LOCALAPPDATA"); local && !local->empty()) return path_from_utf8(*local);
  if (auto folder = known_folder(FOLDERID_LocalAppData); !folder.empty()) return folder;
  return home_folder(env) / "AppData" / "Local";
}

}  // namespace fragtide::platform
