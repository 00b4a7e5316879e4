/*
 * Locates the resource folder and reads the product version from it. resource_root decides anew on
 * each call, while product_version keeps its answer per folder for the life of the process, so a
 * later change to version.json goes unnoticed.
 */
#include "common/resources.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "common/env.hpp"
#include "common/json.hpp"
#include "common/paths.hpp"

namespace fragtide {
namespace {

// The running program's own file.
std::filesystem::path executable_path(std::error_code& ec) {
#ifdef _WIN32
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (size == 0) {
      ec = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return {};
    }
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call repeats.
    if (size < name.size()) return std::filesystem::path(name.substr(0, size));
    name.resize(name.size() * 2);
  }
#else
  return std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
}

}  // namespace

std::filesystem::path resource_root() {
  namespace fs = std::filesystem;
  // Made absolute so that a later change of working directory does not move it; whether the folder
  // exists is not checked.
  if (auto env = process_environment()("FRAGTIDE_RESOURCES"); env && !env->empty())
    return fs::absolute(path_from_utf8(*env));
  std::error_code ec;
  auto exe = executable_path(ec);
  if (!ec) {
    auto beside = exe.parent_path() / "resources";
    // Looking for "static" inside keeps an unrelated folder named "resources" from being chosen.
    if (fs::is_directory(beside / "static", ec)) return beside;
  }
  return FRAGTIDE_SOURCE_RESOURCES;
}

std::string product_version(const std::filesystem::path& root) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::string> cache;
  // Held during the read, so simultaneous first callers read the file once. Failures throw before
  // anything is cached, and the next call tries again.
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
