#include "service/data_folder.hpp"

#include <cstdlib>
#include <system_error>

#include "common/paths.hpp"
#include "platform/files.hpp"
#include "platform/user_folders.hpp"

namespace fragtide::service {

std::filesystem::path choose_data_folder(const EnvLookup& env,
                                         const std::filesystem::path& resource_root) {
  namespace fs = std::filesystem;
  if (auto dir = env("FRAGTIDE_DATA_DIR"); dir && !dir->empty()) {
    const std::string& text = *dir;
    fs::path chosen = path_from_utf8(text);
    if (text == "~" || text.rfind("~/", 0) == 0)
      chosen = platform::home_folder(env) / path_from_utf8(text.substr(text.size() > 1 ? 2 : 1));
    // weakly_canonical resolves symbolic links of the existing part and keeps the rest.
    return fs::weakly_canonical(fs::absolute(chosen));
  }
  if (env("FRAGTIDE_DESKTOP") == std::optional<std::string>("1")) {
    return platform::local_app_data(env) / "FRAGTIDE" / "data";
  }
  return resource_root / "data";
}

void prepare_data_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  if (platform::create_private_folder(folder)) return;
  // A folder of the service's own (or a new empty one) is tightened; a folder that someone named
  // by mistake, holding other things, is not ours to change.
  std::error_code ec;
  if (fs::exists(folder / "fragtide.sqlite3", ec) || fs::is_empty(folder, ec)) platform::restrict_to_owner(folder);
}

}  // namespace fragtide::service
