/*
 * Loads two JSON dictionaries once, at construction, and answers display lookups, page requests
 * and script requests from them. A page goes from read_file through html(), where the translator
 * calls text() on its display strings, and then through the head injection. Lookups use only the
 * Japanese document; the English one is loaded just to be sent to the browser by
 * dictionary_script(). Pages and i18n.js are read again on each call, while dictionary changes
 * need a new instance.
 */
#include "localization/localization.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/json.hpp"
#include "common/resources.hpp"
#include "localization/html_translator.hpp"

namespace fragtide::localization {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::error_code ec;
  std::ifstream in;
  // A folder opens like a file on some systems and reads as empty: refuse it as missing.
  if (std::filesystem::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error("cannot read " + path.filename().string());
  std::ostringstream ss;
  // With an empty file this sets the fail bit on ss, not on in, and str() still returns an empty
  // string.
  ss << in.rdbuf();
  return ss.str();
}

Json load_document(const std::filesystem::path& path) {
  auto doc = parse_json(read_file(path));
  if (!doc || !doc->is_object()) {
    throw std::runtime_error(path.filename().string() + " is not a JSON object");
  }
  // The explicit move is needed because *doc is not a local variable's name; without it the whole
  // tree would be copied.
  return std::move(*doc);
}

// A string-to-string member of ja.json, in document order; absent gives nothing.
std::vector<std::pair<std::string, std::string>> string_pairs(const Json& doc,
                                                              std::string_view name) {
  std::vector<std::pair<std::string, std::string>> out;
  const Json& obj = member(doc, name);
  if (obj.is_null()) return out;
  if (!obj.is_object()) throw std::runtime_error("ja.json: " + std::string(name) + " is no object");
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!it.value().is_string()) {
      throw std::runtime_error("ja.json: " + std::string(name) + " holds a non-text value");
    }
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never end.
  if (from.empty()) return;
  std::size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    // Stepping past the inserted text keeps it from being matched again: "a" to "aa" turns "ab"
    // into "aab" and stops.
    pos += to.size();
  }
}

}  // namespace

// root_ may be built from resources_ because the header declares resources_ first, and members are
// initialised in declaration order.
Localization::Localization(std::filesystem::path resource_root)
    : resources_(std::move(resource_root)), root_(resources_ / "ui_locales") {
  ja_ = load_document(root_ / "ja.json");
  en_ = load_document(root_ / "en.json");
  native_ = has_member(ja_, "native") ? ja_["native"] : Json::object();
  version_ = product_version(resources_);
  // Kept as a flag because string_pairs gives the same empty result for an absent member and an
  // empty object; text() accepts the second and throws on the first.
  has_exact_ = has_member(ja_, "exact");
  for (auto& [from, to] : string_pairs(ja_, "exact")) exact_.emplace(from, to);
  segments_ = string_pairs(ja_, "segments");
}

std::string Localization::text(std::string_view value) const {
  if (!has_exact_) throw std::runtime_error("ja.json has no exact member");
  std::string result(value);
  // The match is on the whole string, byte for byte. A hit still goes through the segments: with
  // "A" to "B" and then "B" to "C", the input "A" ends as "C".
  if (auto it = exact_.find(result); it != exact_.end()) result = it->second;
  // Each segment works on the output of the previous one.
  for (const auto& [from, to] : segments_) replace_all(result, from, to);
  return result;
}

std::string Localization::html(std::string_view document) const {
  // The translator gathers its output in itself, so each call needs a new one.
  TranslateHtml translator([this](std::string_view s) { return text(s); });
  return inject_head(translator.translate(document), version_);
}

web::Response Localization::page(const std::filesystem::path& file) const {
  auto response = web::Response::html(html(read_file(file)));
  response.set_header("Cache-Control", "no-store");
  return response;
}

const Json& Localization::native() const { return native_; }
const std::filesystem::path& Localization::root() const { return root_; }
const std::filesystem::path& Localization::resource_root() const { return resources_; }

std::string Localization::dictionary_script() const {
  Json both = Json::object();
  both["ja"] = ja_;
  both["en"] = en_;
  std::string body = "window.MIRVO_TRANSLATIONS=";
  body += dump(both);
  // The semicolon ends the assignment, so that a script starting with a parenthesis is not parsed
  // as a call on the object.
  body += ";\n";
  body += read_file(root_ / "i18n.js");
  return body;
}

void Localization::install(web::App& app) const {
  // A local, so the handlers below capture it by value; they run after install() has returned.
  const auto assets = resources_ / "assets";
  app.get("/favicon.ico", [assets](web::Request&) {
    return web::Response::file(assets / "MIRVO_STREAM_App_Icon.ico", "image/x-icon");
  });
  app.get("/app-icon.png", [assets](web::Request&) {
    return web::Response::file(assets / "MIRVO_STREAM_App_Icon.png", "image/png");
  });
  app.get("/ui/i18n.js", [this](web::Request&) {
    auto response = web::Response::bytes(dictionary_script(), "application/javascript");
    response.set_header("Cache-Control", "no-cache");
    return response;
  });

  // Error answers carry their messages in the display dictionary's form.
  app.set_error_texts(web::ErrorTexts{[this](std::string_view value) { return text(value); },
                                      std::string(kValidationMessage)});
}

}  // namespace fragtide::localization
