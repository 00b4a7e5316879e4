#pragma once
// A small resource folder in a temporary directory: dictionaries with a few entries that the
// tests can see change the output, the dictionary script, version.json and two icon files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "localization/localization.hpp"
#include "support/system.hpp"

namespace fragtide::localization::testing {

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// ja.json of the fixture. Segment order matters: the second segment matches only text that the
// first one produced.
inline const char* kFixtureJa = R"({
  "exact": {
    "Not Found": "見つかりません",
    "Method Not Allowed": "許可されていないメソッドです",
    "Start": "開始",
    "Brand": "MIRVO STREAM",
    "Tip": "ヒント",
    "Photo": "写真 \"A\" & <B>",
    "lt": "<",
    "secret": "SHOULD NOT APPEAR"
  },
  "segments": {
    "MIRVO": "ミルボ",
    "ミルボ STREAM": "ミルボ配信"
  },
  "native": {"menu.quit": "終了"},
  "extra": [1, 2]
})";

inline const char* kFixtureEn = R"({"開始": "Start", "見つかりません": "Not found"})";
inline const char* kFixtureScript = "/* i18n */\nconsole.log(1);\n";

class ResourceFolder {
 public:
  ResourceFolder() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("fragtide-l10n-" + std::to_string(fragtide::testing::process_id()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    write_file(root_ / "version.json", R"({"version": "9.8.7"})");
    write_file(root_ / "ui_locales" / "ja.json", kFixtureJa);
    write_file(root_ / "ui_locales" / "en.json", kFixtureEn);
    write_file(root_ / "ui_locales" / "i18n.js", kFixtureScript);
    write_file(root_ / "assets" / "MIRVO_STREAM_App_Icon.ico", std::string("\0\0\1\0ico", 7));
    write_file(root_ / "assets" / "MIRVO_STREAM_App_Icon.png", std::string("\x89PNG\r\n", 6));
  }
  ~ResourceFolder() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ResourceFolder(const ResourceFolder&) = delete;
  ResourceFolder& operator=(const ResourceFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace fragtide::localization::testing
