// The creator's gift catalog routes on the running service: the gift list and the pictures come
// from an HTTPS peer standing in for TikTok (reached through FRAGTIDE_CONNECT_TO, trusted through
// FRAGTIDE_TIKTOK_CA_FILE). Access checks in their order, reading and refreshing, the refresh
// interval, picture compares, display names (with the creator's revision and live stream) and
// observations.
#include <chrono>
#include <thread>

#include "catalog/image_url.hpp"
#include "db/database.hpp"
#include "fakes/fake_https.hpp"
#include "service_fixture.hpp"

namespace fragtide::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCdn = "p16-webcast.tiktokcdn.com";
constexpr const char* kGiftList = "/webcast/gift/list/";
constexpr const char* kNameRefused = "日本語表示名は日本語を含む1〜80文字で入力してください。";
constexpr const char* kNoteRefused = "確認資料・登録理由は500文字以内です。";
constexpr const char* kValidation = "入力内容の形式・文字数・数値の範囲を確認してください。";
constexpr const char* kForeignOrigin = "この送信元からは操作できません";

std::string picture_url(const std::string& path) { return std::string("https://") + kCdn + path; }

std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

Json gift(const std::string& id, const std::string& name, const std::string& picture) {
  Json entry = {{"id", std::stoll(id)}, {"name", name}, {"diamond_count", 1}, {"type", 1}};
  if (!picture.empty()) entry["image"] = {{"url_list", Json::array({picture_url(picture)})}};
  return entry;
}

fakes::HttpsAnswer json_answer(const Json& body, int status = 200) {
  return fakes::HttpsAnswer{status, {{"Content-Type", "application/json"}}, body.dump(), {}, {}};
}

class CatalogRoutes : public ServiceFixture {
 protected:
  void configure(service::ServiceOptions& options) override {
    // Rose has a picture on the CDN, Heart has none.
    peer_.answer(kGiftList, json_answer({{"data", {{"gifts", Json::array({gift("5655", "Rose", "/img/rose.png"),
                                                                           gift("7934", "Heart", "")})}}}}));
    peer_.answer("/img/rose.png", fakes::HttpsAnswer{200, {{"Content-Type", "image/png"}}, "rose-v1", {}, {}});
    options.env = [inner = options.env, connect = peer_.connect_to(kCdn), ca = peer_.ca_file().string(),
                   list = peer_.base_url()](const std::string& name) -> std::optional<std::string> {
      if (name == "FRAGTIDE_CONNECT_TO") return connect;
      if (name == "FRAGTIDE_TIKTOK_CA_FILE") return ca;
      if (name == "FRAGTIDE_TIKTOK_WEBCAST_URL") return list;
      return inner(name);
    };
  }

  // Reads the catalog until the fetch that the first read started has ended.
  Json settled(TestClient& c) {
    Json answer;
    for (int i = 0; i < 100; ++i) {
      answer = c.get("/api/gift-catalog").json();
      if (answer["state"] != "loading") return answer;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the catalog kept loading";
    return answer;
  }

  static const Json* row(const Json& catalog, const std::string& id) {
    for (const Json& item : catalog["items"])
      if (item["id"] == id) return &item;
    return nullptr;
  }

  static std::int64_t revision(TestClient& c) { return c.get("/api/me").json()["revision"].get<std::int64_t>(); }

  HttpResult put_name(TestClient& c, const std::string& id, const Json& body) {
    return c.request("PUT", "/api/gift-catalog/" + id + "/display-name", body.dump(),
                     {{"Content-Type", "application/json"}});
  }

  Json observation(const std::string& id, const std::string& expected) {
    return {{"observed_id", " " + id + " "}, {"observed_name", "バラ"}, {"context", "配信A 21時"},
            {"identity_checked", true}, {"expected_image_url", expected}};
  }

  fakes::FakeHttps peer_{{kCdn}};
};

TEST_F(CatalogRoutes, AccessChecksComeInOrderSessionOriginBody) {
  struct Route {
    const char* method;
    const char* path;
    const char* bad_body;  // a body that breaks the route's field rules; empty when it has none
  };
  const Route changing[] = {
      {"POST", "/api/gift-catalog/refresh", ""},
      {"POST", "/api/gift-catalog/settings", R"({"refresh_interval": "600"})"},
      {"POST", "/api/gift-catalog/5655/compare-image", ""},
      {"PUT", "/api/gift-catalog/5655/display-name", R"({"name_ja": 5})"},
      {"DELETE", "/api/gift-catalog/5655/display-name", ""},
      {"POST", "/api/gift-catalog/5655/observation", R"({"observed_id": "5655"})"},
      {"DELETE", "/api/gift-catalog/5655/observation", ""},
  };
  const HeaderList json_type{{"Content-Type", "application/json"}};
  TestClient anonymous = client();
  anonymous.origin = "http://evil.example";
  TestClient creator = signed_in();
  for (const Route& route : changing) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const std::string body = *route.bad_body ? route.bad_body : "{}";
    // No session: 401 whatever the origin and the body.
    auto r = anonymous.request(route.method, route.path, body, json_type);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.json()["detail"], "ログインが必要です");
    // Signed in, foreign origin: 403 before the body is looked at.
    creator.origin = "http://evil.example";
    r = creator.request(route.method, route.path, body, json_type);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json()["detail"], kForeignOrigin);
    // Own origin, broken body: the one validation answer.
    creator.origin = origin();
    if (*route.bad_body) {
      r = creator.request(route.method, route.path, body, json_type);
      EXPECT_EQ(r.status, 422);
      EXPECT_EQ(r.json()["detail"], kValidation);
    }
  }
  // Reading is not a change: no origin check, but the session is needed.
  EXPECT_EQ(anonymous.get("/api/gift-catalog").status, 401);
  creator.origin = "http://evil.example";
  EXPECT_EQ(creator.get("/api/gift-catalog").status, 200);
}

TEST_F(CatalogRoutes, FirstReadStartsTheFetchAndAnswersAtOnce) {
  TestClient c = signed_in();
  const Json first = c.get("/api/gift-catalog").json();
  EXPECT_EQ(first["state"], "loading");
  EXPECT_TRUE(first["items"].empty());
  EXPECT_EQ(first["observations"], Json::object());
  EXPECT_TRUE(first.contains("name_revision"));

  const Json ready = settled(c);
  EXPECT_EQ(ready["state"], "ready");
  ASSERT_EQ(ready["items"].size(), 2u);
  const Json& rose = *row(ready, "5655");
  EXPECT_EQ(rose["display_name"], "Rose");
  EXPECT_EQ(rose["name_origin"], "provider");
  EXPECT_EQ(rose["search_names"], Json::array({"Rose", ""}));
  EXPECT_EQ(rose["preview_url"], "/gift-image/" + catalog::image_key(picture_url("/img/rose.png")));
  EXPECT_EQ(peer_.hits(kGiftList), 1);
}

TEST_F(CatalogRoutes, ManualRefreshWithinTheMinimumGapAnswersAtOnceWithTheWait) {
  TestClient c = signed_in();
  c.origin = origin();
  const Json first = c.post("/api/gift-catalog/refresh", Json::object()).json();
  EXPECT_EQ(first["state"], "ready");
  EXPECT_TRUE(first.contains("observations"));
  const Json second = c.post("/api/gift-catalog/refresh", Json::object()).json();
  EXPECT_EQ(second["attempted_at"], first["attempted_at"]);
  EXPECT_GE(second["retry_after"].get<int>(), 58);
  EXPECT_LE(second["retry_after"].get<int>(), 60);
  EXPECT_EQ(peer_.hits(kGiftList), 1);
}

TEST_F(CatalogRoutes, FailedRefreshIsNoHttpError) {
  peer_.answer(kGiftList, json_answer({{"data", {{"gifts", Json::array()}}}}));
  TestClient c = signed_in();
  c.origin = origin();
  const auto r = c.post("/api/gift-catalog/refresh", Json::object());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["state"], "error");
  EXPECT_EQ(r.json()["error"], "ギフト一覧の形式を確認できません。TikTok側の仕様変更または取得失敗です。");
}

TEST_F(CatalogRoutes, RefreshInterval) {
  TestClient c = signed_in();
  c.origin = origin();
  const struct {
    const char* body;
    int status;
  } cases[] = {
      {R"({"refresh_interval": "600"})", 422}, {R"({"refresh_interval": 600.0})", 422},
      {R"({"refresh_interval": true})", 422},  {R"({"refresh_interval": 299})", 422},
      {R"({"refresh_interval": 86401})", 422}, {R"({})", 422},
      {R"({"refresh_interval": 600})", 200},
  };
  for (const auto& k : cases) {
    const auto r = c.post_raw("/api/gift-catalog/settings", k.body);
    EXPECT_EQ(r.status, k.status) << k.body << " " << r.body;
  }
  const Json stored = c.get("/api/gift-catalog").json();
  EXPECT_EQ(stored["refresh_interval"], 600);
  // The settings answer is the catalog's own snapshot, without the creator's names.
  const Json answer = c.post("/api/gift-catalog/settings", Json{{"refresh_interval", 900}}).json();
  EXPECT_EQ(answer["refresh_interval"], 900);
  EXPECT_FALSE(answer.contains("name_revision"));
}

TEST_F(CatalogRoutes, IntervalThatCannotBeStoredIs503) {
  TestClient c = signed_in();
  c.origin = origin();
  settled(c);
  // The catalog database is no longer a file that can be opened.
  const auto db = data_.path() / "tiktok_catalog" / "catalog.sqlite3";
  std::filesystem::remove(db);
  std::filesystem::create_directory(db);
  const auto r = c.post("/api/gift-catalog/settings", Json{{"refresh_interval", 600}});
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.json()["detail"], "更新間隔を保存できませんでした");
  EXPECT_NE(c.get("/api/gift-catalog").json()["refresh_interval"], 600);
}

TEST_F(CatalogRoutes, CompareRefusalsAndResult) {
  TestClient c = signed_in();
  c.origin = origin();
  settled(c);
  const struct {
    const char* gift_id;
    const char* detail;
  } refused[] = {{"7934", "画像URLを取得できていません"}, {"404", "画像URLを取得できていません"}};
  for (const auto& k : refused) {
    const auto r = c.post(std::string("/api/gift-catalog/") + k.gift_id + "/compare-image", Json::object());
    EXPECT_EQ(r.status, 400) << k.gift_id;
    EXPECT_EQ(r.json()["detail"], k.detail) << k.gift_id;
  }

  const auto first = c.post("/api/gift-catalog/5655/compare-image", Json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const Json record = first.json();
  EXPECT_TRUE(record["success"]);
  EXPECT_TRUE(record["before_sha256"].is_null());
  EXPECT_FALSE(record["changed"]);
  EXPECT_NE(record["gift"]["preview_url"].get<std::string>().find("?v="), std::string::npos);

  const auto again = c.post("/api/gift-catalog/5655/compare-image", Json::object());
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["detail"], "同じ画像の再取得は60秒空けてください");
}

TEST_F(CatalogRoutes, DisplayNameRefusalsReachTheirOwnMessages) {
  TestClient c = signed_in();
  c.origin = origin();
  settled(c);
  const std::string kana80 = repeat("ア", 80);
  const struct {
    const char* label;
    std::string gift_id;
    Json body;
    int status;
    std::string detail;
    std::string field;
  } cases[] = {
      {"gift not in the catalog", "999", {{"name_ja", "バラ"}}, 404, "ギフトが見つかりません。カタログを確認してください。", ""},
      {"Latin letters only", "5655", {{"name_ja", "Rose"}}, 400, kNameRefused, "name_ja"},
      {"81 characters", "5655", {{"name_ja", kana80 + "ア"}}, 400, kNameRefused, "name_ja"},
      {"a tab inside", "5655", {{"name_ja", "バ\tラ"}}, 400, kNameRefused, "name_ja"},
      {"note of 501 after trimming", "5655", {{"name_ja", "バラ"}, {"note", repeat("x", 501)}}, 400, kNoteRefused, "note"},
      {"name beyond what a request may carry", "5655", {{"name_ja", repeat("ア", 321)}}, 422, kValidation, ""},
      {"empty name", "5655", {{"name_ja", ""}}, 422, kValidation, ""},
  };
  const std::int64_t before = revision(c);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const auto r = put_name(c, k.gift_id, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json()["detail"], k.detail);
    EXPECT_EQ(r.json().value("field", ""), k.field);
  }
  // Nothing was stored and the creator's pages were not told of a change.
  EXPECT_EQ(revision(c), before);
  for (const Json& item : c.get("/api/gift-catalog").json()["items"]) EXPECT_EQ(item["name_origin"], "provider");

  // The limits hold for the trimmed texts: blanks around a text at its limit are no refusal.
  const auto r = put_name(c, "5655", {{"name_ja", "  " + kana80 + "  "}, {"note", " " + repeat("x", 500) + " "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ((*row(r.json(), "5655"))["name_ja"], kana80);
}

TEST_F(CatalogRoutes, DisplayNameChangesReachTheCreatorsStreamAndNoOtherCreator) {
  TestClient c = signed_in();
  c.origin = origin();
  TestClient other = signed_in("other@example.com", "Other");
  const Json start = settled(c);
  const std::string other_names = settled(other)["name_revision"];

  auto ws = TestWebSocket::connect(port_, "/api/live", {{"Cookie", c.cookie_header()}, {"Origin", origin()}});
  const auto opening = ws->read(2s);
  ASSERT_TRUE(opening);
  const std::int64_t before = Json::parse(*opening)["revision"];

  const auto saved = put_name(c, "5655", {{"name_ja", " バラ "}, {"note", "ギフト一覧画面で確認"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json answer = saved.json();
  EXPECT_FALSE(answer.contains("observations"));
  EXPECT_NE(answer["name_revision"], start["name_revision"]);
  const Json& rose = *row(answer, "5655");
  EXPECT_EQ(rose["display_name"], "バラ");
  EXPECT_EQ(rose["original_name"], "Rose");
  EXPECT_EQ(rose["name_origin"], "user_display_name");
  EXPECT_EQ(rose["name_note"], "ギフト一覧画面で確認");
  EXPECT_EQ(rose["search_names"], Json::array({"Rose", "バラ"}));

  // The creator's open stream is woken with the raised revision.
  const auto pushed = ws->read(2s);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(Json::parse(*pushed)["revision"], before + 1);

  EXPECT_EQ(settled(other)["name_revision"], other_names);
  EXPECT_EQ((*row(settled(other), "5655"))["display_name"], "Rose");

  // Clearing (twice: the second has nothing to remove) raises the revision each time.
  for (int i = 1; i <= 2; ++i) {
    const auto cleared = c.request("DELETE", "/api/gift-catalog/5655/display-name", "");
    ASSERT_EQ(cleared.status, 200) << cleared.body;
    EXPECT_EQ((*row(cleared.json(), "5655"))["name_origin"], "provider");
    EXPECT_EQ(revision(c), before + 1 + i);
  }
}

TEST_F(CatalogRoutes, ANameChangeWhoseRevisionCannotBeRaisedIsUndone) {
  TestClient c = signed_in();
  c.origin = origin();
  settled(c);
  ASSERT_EQ(put_name(c, "5655", {{"name_ja", "バラ"}, {"note", "最初"}}).status, 200);
  const Json stored = settled(c);
  const std::int64_t before = revision(c);

  // The main database refuses every revision change from now on.
  const db::Database main(data_.path() / "fragtide.sqlite3");
  main.unit([](db::Connection& conn) {
    conn.exec("CREATE TRIGGER refuse_revision BEFORE UPDATE OF revision ON users "
              "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  });
  const struct {
    const char* what;
    std::string gift_id;
    const char* method;
    Json body;
  } cases[] = {
      {"replacing a name", "5655", "PUT", {{"name_ja", "ばら"}, {"note", "二番目"}}},
      {"a first name", "7934", "PUT", {{"name_ja", "ハート"}}},
      {"clearing a name", "5655", "DELETE", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto r = c.request(k.method, "/api/gift-catalog/" + k.gift_id + "/display-name",
                             k.body.is_null() ? "" : k.body.dump(), {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 500) << r.body;
    const Json now = c.get("/api/gift-catalog").json();
    EXPECT_EQ(now["name_revision"], stored["name_revision"]);
    EXPECT_EQ(*row(now, "5655"), *row(stored, "5655"));
    EXPECT_EQ(*row(now, "7934"), *row(stored, "7934"));
  }

  main.unit([](db::Connection& conn) { conn.exec("DROP TRIGGER refuse_revision"); });
  EXPECT_EQ(revision(c), before);
  ASSERT_EQ(put_name(c, "5655", {{"name_ja", "ばら"}}).status, 200);
  EXPECT_EQ(revision(c), before + 1);
}

TEST_F(CatalogRoutes, Observations) {
  TestClient c = signed_in();
  c.origin = origin();
  const Json loaded = settled(c);
  const std::string uncached = (*row(loaded, "5655"))["preview_url"];
  const std::string heart = (*row(loaded, "7934"))["preview_url"];
  ASSERT_EQ(c.get(uncached).status, 200);  // caches the picture: its address gains "?v="
  const std::string current = (*row(c.get("/api/gift-catalog").json(), "5655"))["preview_url"];
  ASSERT_NE(current, uncached);

  auto with = [&](Json body, const Json& changes) {
    body.update(changes);
    return body;
  };
  const struct {
    const char* label;
    std::string gift_id;
    Json body;
    int status;
    std::string detail;
  } cases[] = {
      {"gift not in the catalog", "999", observation("999", ""), 404, "ギフトが見つかりません"},
      {"picture version missing", "5655", observation("5655", uncached), 409,
       "画像が更新されています。比較画面を開き直して確認してください"},
      {"picture changed wins over the record's own refusal", "5655",
       with(observation("5655", uncached), {{"identity_checked", false}}), 409,
       "画像が更新されています。比較画面を開き直して確認してください"},
      {"identity not confirmed", "5655", with(observation("5655", current), {{"identity_checked", false}}), 400,
       "TikTok画面で同じギフトIDを確認し、確認チェックを入れてください"},
      {"another id seen", "5655", observation("5656", current), 400,
       "TikTok画面で同じギフトIDを確認し、確認チェックを入れてください"},
      {"blank context", "5655", with(observation("5655", current), {{"context", "   "}}), 400,
       "画面上のギフト名と対象LIVE・確認条件を入力してください"},
      {"picture match without a cached picture", "7934",
       with(observation("7934", heart), {{"image_matches", true}}), 400,
       "画像を取得できていないため一致の記録はできません。画像を再取得して確認してください"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.label);
    const auto r = c.post("/api/gift-catalog/" + k.gift_id + "/observation", k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.json()["detail"], k.detail);
  }
  EXPECT_EQ(c.get("/api/gift-catalog").json()["observations"], Json::object());

  const std::int64_t before = revision(c);
  const auto saved = c.post("/api/gift-catalog/5655/observation",
                            with(observation("5655", current), {{"image_matches", true}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json()["observed_id"], "5655");
  EXPECT_EQ(saved.json()["verification_kind"], "user_report");
  EXPECT_EQ(revision(c), before);  // observations are not shown on pages and overlays
  const Json listed = c.get("/api/gift-catalog").json()["observations"];
  ASSERT_TRUE(listed.contains("5655"));
  EXPECT_TRUE(listed["5655"]["current"]);

  for (int i = 0; i < 2; ++i) {  // the second removes nothing and is no error either
    const auto cleared = c.request("DELETE", "/api/gift-catalog/5655/observation", "");
    EXPECT_EQ(cleared.status, 200);
    EXPECT_EQ(cleared.json(), Json({{"ok", true}}));
  }
  EXPECT_EQ(c.get("/api/gift-catalog").json()["observations"], Json::object());
}

}  // namespace
}  // namespace fragtide::testing
