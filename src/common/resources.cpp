#include "common/resources.hpp"

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/json.hpp"

namespace fragtide {

std::filesystem::path resource_root() {
  namespace fs = std::filesystem;
  if (const char* env = std::getenv("FRAGTIDE_RESOURCES"); env && *env) return fs::absolute(env);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "resources";
    if (fs::is_directory(beside / "static", ec)) return beside;
  }
  return FRAGTIDE_SOURCE_RESOURCES;
}

std::string product_version(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::string> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(root); it != cache.end()) return it->second;
  std::ifstream in(root / "version.json", std::ios::binary);
  if (!in) throw std::runtime_error("version.json is missing");
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = parse_json(ss.str());
  if (!doc || !member(*doc, "version").is_string())
    throw std::runtime_error("version.json has no version text");
  auto version = member(*doc, "version").get<std::string>();
  cache.emplace(root, version);
  return version;
}

}  // namespace fragtide
