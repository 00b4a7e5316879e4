// Display text, dictionary loading, the dictionary script, page() and the routes and error
// handlers that install() puts on a real App (driven through App::handle, no sockets).
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "fixture.hpp"
#include "web/app.hpp"
#include "web/schema.hpp"

namespace fragtide::localization {
namespace {

using testing::ResourceFolder;
using testing::write_file;

// The exact entry is applied first, then each segment in file order on the result so far. "Brand"
// becomes "MIRVO STREAM", then "ミルボ STREAM", and the second segment makes that "ミルボ配信". With the
// segments swapped, the longer one would find nothing to match.
TEST(LocalizationText, ExactLookupThenSegmentsInDocumentOrder) {
  ResourceFolder folder;
  Localization loc(folder.root());
  EXPECT_EQ(loc.text("Start"), "開始");
  EXPECT_EQ(loc.text("start"), "start");            // case-sensitive whole-string match
  EXPECT_EQ(loc.text(" Start"), " Start");          // the entire string must match
  EXPECT_EQ(loc.text("MIRVO STREAM"), "ミルボ配信");  // second segment sees the first's output
  EXPECT_EQ(loc.text("Brand"), "ミルボ配信");         // segments also run on an exact result
  EXPECT_EQ(loc.text("MIRVO MIRVO"), "ミルボ ミルボ");  // every occurrence
  EXPECT_EQ(loc.text("未登録の文"), "未登録の文");
}

// A missing "native" member reads as an empty object, but a missing "exact" member is not noticed
// at load: the constructor succeeds and the first text() call throws, even though a segment would
// match.
TEST(LocalizationLoad, NativeTextsAndMissingMembers) {
  ResourceFolder folder;
  EXPECT_EQ(Localization(folder.root()).native(), Json::parse(R"({"menu.quit": "終了"})"));
  EXPECT_EQ(Localization(folder.root()).root(), folder.root() / "ui_locales");

  write_file(folder.root() / "ui_locales" / "ja.json", R"({"segments": {"a": "b"}})");
  Localization without_exact(folder.root());
  EXPECT_EQ(without_exact.native(), Json::object());
  EXPECT_THROW(without_exact.text("a"), std::runtime_error);
}

// Both dictionaries are needed at construction. An absent en.json and a ja.json cut off in the
// middle of an object each make the constructor throw, so no half-loaded Localization exists.
TEST(LocalizationLoad, MissingOrBrokenDictionaryFailsAtLoad) {
  {
    ResourceFolder folder;
    std::filesystem::remove(folder.root() / "ui_locales" / "en.json");
    EXPECT_THROW(Localization{folder.root()}, std::runtime_error);
  }
  {
    ResourceFolder folder;
    write_file(folder.root() / "ui_locales" / "ja.json", R"({"exact": {"a": )");
    EXPECT_THROW(Localization{folder.root()}, std::runtime_error);
  }
}

// The body has three parts: an assignment prefix, both dictionaries as one JSON object, and after
// ";\n" the contents of i18n.js.
TEST(LocalizationScript, DictionariesInOrderThenScriptReadAnew) {
  ResourceFolder folder;
  Localization loc(folder.root());
  const std::string prefix = "window.MIRVO_TRANSLATIONS=";
  const std::string body = loc.dictionary_script();
  ASSERT_EQ(body.rfind(prefix, 0), 0u);
  // The first ";\n" is a reliable end of the JSON, because a line break inside a JSON string is
  // written as an escape.
  const std::size_t end = body.find(";\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(body.substr(end + 2), testing::kFixtureScript);

  const std::string json_text = body.substr(prefix.size(), end - prefix.size());
  EXPECT_NE(json_text.find("見つかりません"), std::string::npos);  // not \u escapes
  EXPECT_EQ(json_text.find("\\u"), std::string::npos);
  const Json both = Json::parse(json_text);
  ASSERT_EQ(both.size(), 2u);
  // "en" would come first in an object sorted by key, so this holds only while Json keeps
  // insertion order.
  EXPECT_EQ(both.begin().key(), "ja");
  EXPECT_EQ(both["ja"], Json::parse(testing::kFixtureJa));  // whole document, extra members too
  EXPECT_EQ(both["en"], Json::parse(testing::kFixtureEn));

  write_file(folder.root() / "ui_locales" / "i18n.js", "changed();\n");
  // The offset from the first call still fits because the dictionaries stay as loaded; only the
  // script file is read again on each call, which is also why deleting it makes the next call
  // throw.
  EXPECT_EQ(loc.dictionary_script().substr(end + 2), "changed();\n");
  std::filesystem::remove(folder.root() / "ui_locales" / "i18n.js");
  EXPECT_THROW(loc.dictionary_script(), std::runtime_error);
}

TEST(LocalizationPage, ReadsTranslatesAndForbidsCaching) {
  ResourceFolder folder;
  Localization loc(folder.root());
  const auto file = folder.root() / "static" / "p.html";
  write_file(file, "<html><head></head><body>Start</body></html>");
  web::Response r = loc.page(file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // Only the start is compared, which leaves room for a charset parameter after the media type.
  EXPECT_EQ(r.header("Content-Type").value_or("").rfind("text/html", 0), 0u);
  EXPECT_NE(r.body.find("<head><link rel=\"icon\" href=\"/favicon.ico?v=9.8.7\""),
            std::string::npos);
  EXPECT_NE(r.body.find("<body>開始</body>"), std::string::npos);

  write_file(file, "<p>Tip</p>");  // no cache: the edit shows at once
  EXPECT_EQ(loc.page(file).body, "<p>ヒント</p>");
  EXPECT_THROW(loc.page(folder.root() / "static" / "absent.html"), std::runtime_error);
  EXPECT_THROW(loc.page(folder.root() / "static"), std::runtime_error);  // a folder is no page
}

// Runs requests through a real App with the localization handlers installed. Members are destroyed
// in reverse order, so the app goes before the Localization that registered handlers on it, and
// the resource folder goes last.
class InstalledApp : public ::testing::Test {
 protected:
  void SetUp() override {
    loc_.install(app_);
    app_.get("/raise/object", [](web::Request&) -> web::Response {
      throw Refusal(400, Json{{"field", "name"}, {"items", Json::array({1, 2})}});
    });
    app_.get("/raise/japanese", [](web::Request&) -> web::Response {
      throw Refusal(409, "このメールアドレスは登録済みです");
    });
    app_.get("/raise/translated", [](web::Request&) -> web::Response {
      throw Refusal(400, "Start");
    });
    app_.get("/raise/field", [](web::Request&) -> web::Response {
      throw Refusal(400, "Start", FieldKey{"name"});
    });
    app_.get("/raise/headers", [](web::Request&) -> web::Response {
      // A null detail makes the handler fall back to the reason phrase of the status, while the
      // given headers are passed on to the response.
      throw Refusal(401, nullptr, {{"WWW-Authenticate", "Bearer"}, {"X-Extra", "1"}});
    });
    web::RouteOptions options;
    // Gives the validation test four ways to fail: a value above 100, a string instead of a
    // number, a missing field and a body that is not JSON. The upper bound itself, 100, is
    // accepted.
    options.body = web::Schema{web::int_field("kills").require().range(0, 100)};
    app_.post("/body", [](web::Request&) { return web::Response::json(Json{{"ok", true}}); },
              options);
  }

  // Fills the request by hand, as no server parses one here. Target and path are the same, so
  // query strings are not covered, and the JSON content type is set only when there is a body.
  web::Response call(const std::string& method, const std::string& path,
                     const std::string& body = "") {
    web::Request request;
    request.method = method;
    request.target = path;
    request.path = path;
    request.body = body;
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    return app_.handle(request);
  }

  // at() throws when "detail" is absent, so an error body of another shape fails the test instead
  // of comparing as null.
  static Json detail(const web::Response& r) { return Json::parse(r.body).at("detail"); }

  ResourceFolder folder_;
  Localization loc_{folder_.root()};
  web::App app_{"test"};
};

// Neither error comes from a route handler: the first path has no route, and the second is known
// but not for DELETE. Their English reason phrases are looked up like any other text.
TEST_F(InstalledApp, FrameworkErrorsCarryTranslatedReasonPhrase) {
  auto not_found = call("GET", "/no/such/route");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(Json::parse(not_found.body), Json::parse(R"({"detail": "見つかりません"})"));
  auto not_allowed = call("DELETE", "/favicon.ico");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(detail(not_allowed), "許可されていないメソッドです");
}

TEST_F(InstalledApp, ValidationFailuresShareOneFixedMessage) {
  for (const char* body : {R"({"kills": 101})", R"({"kills": "5"})", R"({})", "not json"}) {
    auto r = call("POST", "/body", body);
    EXPECT_EQ(r.status, 422) << body;
    EXPECT_EQ(detail(r), std::string(kValidationMessage)) << body;
    // A single member means that the body carries no list of failed fields beside the message.
    EXPECT_EQ(Json::parse(r.body).size(), 1u) << body;
  }
  EXPECT_EQ(call("POST", "/body", R"({"kills": 100})").status, 200);
}

TEST_F(InstalledApp, RouteErrorDetails) {
  auto object = call("GET", "/raise/object");
  EXPECT_EQ(object.status, 400);
  EXPECT_EQ(detail(object), Json::parse(R"({"field": "name", "items": [1, 2]})"));

  auto japanese = call("GET", "/raise/japanese");
  EXPECT_EQ(japanese.status, 409);
  EXPECT_EQ(detail(japanese), "このメールアドレスは登録済みです");

  EXPECT_EQ(detail(call("GET", "/raise/translated")), "開始");
  // The field key stays as given next to the translated message.
  EXPECT_EQ(call("GET", "/raise/field").body, R"({"detail":"開始","field":"name"})");
  // The "field" member appears only when the refusal was given a key.
  EXPECT_FALSE(Json::parse(japanese.body).contains("field"));

  auto with_headers = call("GET", "/raise/headers");
  EXPECT_EQ(with_headers.status, 401);
  EXPECT_EQ(detail(with_headers), "Unauthorized");  // reason phrase; no fixture entry for it
  EXPECT_EQ(with_headers.header("WWW-Authenticate"), "Bearer");
  EXPECT_EQ(with_headers.header("X-Extra"), "1");
}

TEST_F(InstalledApp, IconAndDictionaryRoutes) {
  auto ico = call("GET", "/favicon.ico");
  EXPECT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("Content-Type"), "image/x-icon");
  // The length is passed explicitly because the icon bytes contain zeros, at which a plain literal
  // would end.
  EXPECT_EQ(ico.body, std::string("\0\0\1\0ico", 7));

  auto png = call("GET", "/app-icon.png");
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.header("Content-Type"), "image/png");
  EXPECT_EQ(png.body, "\x89PNG\r\n");

  auto script = call("GET", "/ui/i18n.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("Content-Type"), "application/javascript");
  EXPECT_EQ(script.header("Cache-Control"), "no-cache");
  EXPECT_EQ(script.body, loc_.dictionary_script());

  // A file missing at request time is a plain server failure, not an HTTP error.
  std::filesystem::remove(folder_.root() / "assets" / "MIRVO_STREAM_App_Icon.png");
  std::filesystem::remove(folder_.root() / "ui_locales" / "i18n.js");
  EXPECT_EQ(call("GET", "/app-icon.png").status, 500);
  EXPECT_EQ(call("GET", "/ui/i18n.js").status, 500);
}

}  // namespace
}  // namespace fragtide::localization
