#include "service/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/files.hpp"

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
  if (create_private_folder(folder)) return;
  // A folder of the service's own (or a new empty one) is tightened; a folder that someone named
  // by mistake, holding other things, is not ours to change.
  std::error_code ec;
  if (fs::exists(folder / "fragtide.sqlite3", ec) || fs::is_empty(folder, ec)) restrict_to_owner(folder);
}

}  // namespace fragtide::service
