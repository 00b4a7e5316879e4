#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes away.
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace fragtide::testing {

class TempDir {
 public:
  TempDir() {
    const auto base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = base / ("fragtide-" + std::to_string(random()));
      std::error_code ec;
      // create_directory is false for a name that is taken: try another.
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
      if (ec) throw std::filesystem::filesystem_error("cannot create a temporary folder", candidate, ec);
    }
    throw std::runtime_error("no free temporary folder name");
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace fragtide::testing
