#pragma once
// Display dictionaries shared by both programs and everything that applies them on the server:
// text() for one display string, html()/page() for whole pages with the head injection,
// native() for the window host's own texts, install() for the icon and dictionary routes and the
// texts of error answers. Immutable after construction: safe from any thread without locking.
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "web/app.hpp"
#include "web/response.hpp"

namespace fragtide::localization {

// The one fixed detail of every request validation failure.
inline constexpr std::string_view kValidationMessage =
    "入力内容の形式・文字数・数値の範囲を確認してください。";

class Localization {
 public:
  // Loads ui_locales/ja.json and en.json below the resource folder. Throws std::runtime_error
  // when either is missing or not valid JSON.
  explicit Localization(std::filesystem::path resource_root);

  // Whole-string lookup in `exact`, then every `segments` replacement in document order.
  // Throws std::runtime_error when ja.json has no `exact` member.
  std::string text(std::string_view value) const;
  // Translates a whole HTML document and injects the icon link and dictionary script after the
  // first "<head>".
  std::string html(std::string_view document) const;
  // Reads the file (UTF-8) anew, html() it, 200 text/html with Cache-Control: no-store.
  // A missing file throws std::runtime_error (a generic 500).
  web::Response page(const std::filesystem::path& file) const;
  // The `native` object of ja.json (empty object when absent).
  const Json& native() const;
  // The ui_locales folder.
  const std::filesystem::path& root() const;
  const std::filesystem::path& resource_root() const;
  // The body of /ui/i18n.js (reads ui_locales/i18n.js anew).
  std::string dictionary_script() const;

  // Registers /favicon.ico, /app-icon.png, /ui/i18n.js and the texts of the app's error answers
  // (translated messages, the fixed validation message). The Localization must outlive the app.
  void install(web::App& app) const;

 private:
  std::filesystem::path resources_;
  std::filesystem::path root_;
  Json ja_;
  Json en_;
  Json native_;
  std::string version_;
  // `exact` and `segments` of ja.json in lookup form; segments keep their document order.
  bool has_exact_ = false;
  std::unordered_map<std::string, std::string> exact_;
  std::vector<std::pair<std::string, std::string>> segments_;
};

}  // namespace fragtide::localization
