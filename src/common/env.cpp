#include "common/env.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <vector>
#endif

#include "common/paths.hpp"

namespace fragtide {

#ifdef _WIN32
namespace {

// Windows keeps the environment in UTF-16; its narrow view is in the legacy code page, which
// cannot hold every name (a Japanese user folder). Read the wide form and give UTF-8 (the same
// conversions as for paths).
std::optional<std::string> read_variable(const std::string& name) {
  const std::wstring wide_name = path_from_utf8(name).wstring();
  std::vector<wchar_t> value(256);
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (size == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (size < value.size()) return path_to_utf8(std::filesystem::path(std::wstring(value.data(), size)));
    value.resize(size);
  }
}

}  // namespace
#else
namespace {

std::optional<std::string> read_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace
#endif

EnvLookup process_environment() { return [](const std::string& name) { return read_variable(name); }; }

}  // namespace fragtide
