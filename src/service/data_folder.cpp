#include "service/data_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fragtide::service {
namespace {

std::filesystem::path home_folder(const EnvLookup& env) {
  if (auto home = env("HOME"); home && !home->empty()) return *home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return std::filesystem::current_path();
}

}  // namespace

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

void prepare_data_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  if (errno != EEXIST)
    throw fs::filesystem_error("cannot create the data folder", folder,
                               std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw fs::filesystem_error("the data folder is not a folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
  std::error_code ec;
  const bool ours = fs::exists(folder / "fragtide.sqlite3", ec) || fs::is_empty(folder, ec);
  if (ours) ::chmod(folder.c_str(), info.st_mode & 0700);
}

}  // namespace fragtide::service
