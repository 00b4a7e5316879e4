// The gallery routes on the running service: saving the gallery alone and with the rules, the
// version both share with the rules route, the preview, the gallery members of the live state and
// the editor and overlay pages.
#include <atomic>
#include <thread>

#include "service_fixture.hpp"

namespace fragtide::testing {
namespace {

// Both texts are compared verbatim with the "detail" of an answer: this one with each 422 of the
// gallery route, kStale with the 409s. Rewording either message in the service means changing it
// here too.
constexpr const char* kValidation = "入力内容の形式・文字数・数値の範囲を確認してください。";
constexpr const char* kStale =
    "別の画面でギフト設定が更新されました。未保存内容を確認し、再読み込みしてから保存してください。";

// Builds a body the gallery route accepts, with values that differ from a new creator's defaults
// so that a save is visible. The changes replace whole top-level keys, so a "cards" change is
// taken as given, not merged. image_size and expected_version are left out; tests that depend on
// them add them.
Json gallery_input(const Json& changes = Json::object()) {
  Json in = {{"theme", "cyber"}, {"size", 120}, {"columns", 5}, {"mode", "strip"}};
  in.update(changes);
  return in;
}

// Fills in fixed like and follow rules around the given gifts. It holds no expected_version: the
// rules route takes that key inside this object, the combined save takes it beside "rules".
Json rules_input(Json gifts) {
  return Json{{"like", {{"action", "target_plus"}, {"amount", 1}, {"step", 100}}},
              {"follow", {{"action", "target_minus"}, {"amount", 1}}},
              {"gifts", std::move(gifts)}};
}

// The id matters beyond the rule itself: gallery card settings are keyed by it, so a card for
// "rose" belongs to the rule with id "rose".
Json gift(const std::string& id, const std::string& name) {
  return Json{{"id", id}, {"name", name}, {"action", "target_plus"}, {"amount", 1}};
}

class Gallery : public ServiceFixture {
 protected:
  // Sets the service's own origin on the signed-in client, because a post from a foreign origin is
  // refused with 403 before its body is looked at.
  TestClient creator() {
    TestClient c = signed_in();
    c.origin = origin();
    return c;
  }
  // Fetches the state anew on each call. Tests compare two whole results to show that nothing in
  // between changed the creator's state, revision and version included.
  static Json me(TestClient& c) { return c.get("/api/me").json(); }
};

TEST_F(Gallery, NewCreatorSeesDefaultsAndThePublicStateHidesCardSettings) {
  TestClient c = creator();
  const Json state = me(c);
  const Json& gallery = state["gallery"];
  EXPECT_EQ(gallery["theme"], "cute");
  EXPECT_EQ(gallery["columns"], 4);
  EXPECT_EQ(gallery["size"], 100);
  EXPECT_EQ(gallery["image_size"], 64);
  EXPECT_EQ(gallery["max_items"], 40);
  EXPECT_EQ(gallery["align"], "start");
  EXPECT_EQ(gallery["background"], "#fffafd");
  EXPECT_EQ(gallery["background_opacity"], 94);
  EXPECT_EQ(gallery["text_color"], "#544171");
  // Cards and card settings are separate: the rules alone already produce cards, while the
  // settings stay empty until a save sends some.
  EXPECT_EQ(gallery["card_settings"], Json::object());
  // The default rules' two gifts, without catalog rows.
  ASSERT_EQ(gallery["cards"].size(), 2u);
  EXPECT_EQ(gallery["cards"][1]["label"], "指定ギフト");
  EXPECT_EQ(state["gift_settings_version"].get<std::string>().size(), 64u);

  // The public state is read with the overlay key alone, through a client that has not signed in.
  const Json pub = client().get("/api/public/" + state["overlay_key"].get<std::string>()).json();
  EXPECT_TRUE(pub.contains("gallery"));
  EXPECT_FALSE(pub["gallery"].contains("card_settings"));
  EXPECT_FALSE(pub.contains("gift_settings_version"));
  // Only the stored settings are withheld from the public; the finished cards are the same in both
  // views.
  EXPECT_EQ(pub["gallery"]["cards"], gallery["cards"]);
}

TEST_F(Gallery, SavedGalleryShowsInTheStateAndRefusalsChangeNothing) {
  TestClient c = creator();
  const Json before = me(c);
  // The markup in the label has to come back character for character, so the JSON state carries
  // the raw text and whatever displays it must do the escaping.
  auto r = c.post("/api/gallery", gallery_input({{"cards", {{"rose", {{"label", "<script>x</script>"}, {"order", 3}}}}},
                                                 {"image_size", 120}}));
  ASSERT_EQ(r.status, 200) << r.body;
  const Json saved = r.json();
  // One save raises the revision by exactly one, for example from 7 to 8.
  EXPECT_EQ(saved["revision"], before["revision"].get<int>() + 1);
  EXPECT_NE(saved["gift_settings_version"], before["gift_settings_version"]);
  EXPECT_EQ(saved["gallery"]["theme"], "cyber");
  EXPECT_EQ(saved["gallery"]["mode"], "strip");
  EXPECT_EQ(saved["gallery"]["image_size"], 120);
  EXPECT_EQ(saved["gallery"]["cards"][1]["key"], "rose");  // order 3 after the demo's position 1
  EXPECT_EQ(saved["gallery"]["cards"][1]["label"], "<script>x</script>");
  // A later save with image_size null keeps 120.
  r = c.post("/api/gallery", gallery_input());
  EXPECT_EQ(r.json()["gallery"]["image_size"], 120);
  // Taken after both accepted saves, so it is the state that every refused body below must leave
  // untouched.
  const Json stored = me(c);

  // Wrong types, missing keys and numbers out of range give 422; well-formed values with an
  // unacceptable content give 400 and name the field; an outdated version gives 409. The field is
  // read for the 400 cases only.
  struct Case {
    Json body;
    int status;
    const char* field;  // of a 400
  } cases[] = {
      {gallery_input({{"size", 59}}), 422, ""},
      {gallery_input({{"columns", 9}}), 422, ""},
      {gallery_input({{"theme", 5}}), 422, ""},
      {gallery_input({{"background_opacity", 101}}), 422, ""},
      {gallery_input({{"show_effect", "yes"}}), 422, ""},
      {gallery_input({{"cards", Json::array()}}), 422, ""},
      {gallery_input({{"expected_version", std::string(63, 'a')}}), 422, ""},
      {Json{{"size", 100}}, 422, ""},
      {gallery_input({{"theme", "neon"}}), 400, "theme"},
      {gallery_input({{"cards", {{"rose", {{"image_url", "javascript:alert(1)"}}}}}}), 400, "cards.rose.image_url"},
      {gallery_input({{"background", "red"}}), 400, "background"},
      {gallery_input({{"expected_version", std::string(64, 'a')}}), 409, ""},
  };
  for (const auto& c2 : cases) {
    r = c.post("/api/gallery", c2.body);
    EXPECT_EQ(r.status, c2.status) << c2.body;
    if (c2.status == 422) {
      EXPECT_EQ(r.json()["detail"], kValidation);
    } else if (c2.status == 400) {
      EXPECT_EQ(r.json()["field"], c2.field) << r.body;
    } else {
      EXPECT_EQ(r.json()["detail"], kStale);
    }
  }
  // Checked once after the whole loop: a single refused body that stored anything would make the
  // states differ.
  EXPECT_EQ(me(c), stored);
}

// The body is itself invalid, since a size of 1 is below the accepted range. Getting 401 or 403
// instead of 422 therefore shows that session and origin are checked first.
TEST_F(Gallery, SessionThenOriginBeforeTheBody) {
  TestClient anonymous = client();
  // Has a valid session, so the origin is the only thing left to refuse.
  TestClient foreign = signed_in();
  foreign.origin = "http://evil.example";
  for (const char* path : {"/api/gallery", "/api/gift-settings", "/api/gallery/preview"}) {
    EXPECT_EQ(anonymous.post(path, Json{{"size", 1}}).status, 401) << path;
    auto r = foreign.post(path, Json{{"size", 1}});
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.json()["detail"], "この送信元からは操作できません");
  }
}

TEST_F(Gallery, TwoEditorWindowsWithTheSameVersionExactlyOneWins) {
  TestClient first = creator();
  TestClient second = client();
  second.origin = origin();
  // The second window signs in to the same account as the first; with two accounts there would be
  // no shared version to compete for.
  ASSERT_EQ(second.post("/api/auth/login", Json{{"email", "creator@example.com"}, {"password", "password123"}}).status, 200);

  for (const char* path : {"/api/gallery", "/api/gift-settings"}) {
    SCOPED_TRACE(path);
    // Read once per route, before either thread starts, so both bodies carry the same version. The
    // second round needs a new read because the first round's winner changed it.
    const std::string expected = me(first)["gift_settings_version"];
    auto body_of = [&](const char* theme) {
      Json g = gallery_input({{"theme", theme}});
      // The gallery route expects the version inside the gallery object, the combined save at the
      // top level beside both documents.
      if (std::string(path) == "/api/gallery") {
        g["expected_version"] = expected;
        return g;
      }
      return Json{{"rules", rules_input(Json::array({gift("rose", "Rose")}))}, {"gallery", g}, {"expected_version", expected}};
    };
    // Both threads spin until this is set, so that the two posts overlap as closely as possible.
    // Each thread uses its own client and result, and the results are read only after the joins.
    std::atomic<int> go{0};
    HttpResult a, b;
    std::thread ta([&] { while (!go) {} a = first.post(path, body_of("fps")); });
    std::thread tb([&] { while (!go) {} b = second.post(path, body_of("minimal")); });
    go = 1;
    ta.join();
    tb.join();
    // The comparisons add up as 0 or 1 each: a sum of 2 would mean one save silently overwrote the
    // other, 0 that both were refused.
    ASSERT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << b.body;
    const HttpResult& lost = a.status == 200 ? b : a;
    EXPECT_EQ(lost.status, 409);
    EXPECT_EQ(lost.json()["detail"], kStale);
    // The loser reloads and sees the winner's document and version.
    const Json winner = (a.status == 200 ? a : b).json();
    // Read through the losing client, which must now see the other window's save.
    const Json reloaded = me(a.status == 200 ? second : first);
    EXPECT_EQ(reloaded["gallery"]["theme"], winner["gallery"]["theme"]);
    EXPECT_EQ(reloaded["gift_settings_version"], winner["gift_settings_version"]);
  }
}

TEST_F(Gallery, RulesRouteAndCombinedSaveShareOneVersion) {
  TestClient c = creator();
  // The test follows a chain of versions: v0 to v1 by the combined save, v1 to v2 by the rules
  // route. Each route must refuse a version that the other one has replaced.
  const std::string v0 = me(c)["gift_settings_version"];
  // Combined save with rose + cat and a label for each.
  auto r = c.post("/api/gift-settings",
                  Json{{"rules", rules_input(Json::array({gift("rose", "Rose"), gift("cat", "Cat")}))},
                       {"gallery", gallery_input({{"cards", {{"rose", {{"label", "バラ"}}}, {"cat", {{"label", "ねこ"}}}}}})},
                       {"expected_version", v0}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string v1 = r.json()["gift_settings_version"];
  EXPECT_NE(v1, v0);
  // The rules route refuses the old version and accepts the new one.
  auto rules_only = rules_input(Json::array({gift("rose", "Rose")}));
  rules_only["expected_version"] = v0;
  r = c.post("/api/rules", rules_only);
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json()["detail"], kStale);
  rules_only["expected_version"] = v1;
  r = c.post("/api/rules", rules_only);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string v2 = r.json()["gift_settings_version"];
  // The version covers the rules as well, so it changes even though this request sent no gallery.
  EXPECT_NE(v2, v1);
  // ... and the combined save refuses v1 but accepts the rules route's v2. It drops rule "cat":
  // its settings stay stored, the left-out current rule "rose" loses its own.
  Json body = {{"rules", rules_input(Json::array({gift("rose", "Rose")}))}, {"gallery", gallery_input()}, {"expected_version", v1}};
  EXPECT_EQ(c.post("/api/gift-settings", body).status, 409);
  // The body is otherwise the one just refused, so the version alone decides between 409 and 200.
  body["expected_version"] = v2;
  r = c.post("/api/gift-settings", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // Comparing the dumped text also fixes the order of the keys. Only the label was sent for "cat";
  // the other four values were filled in when it was stored.
  EXPECT_EQ(r.json()["gallery"]["card_settings"].dump(),
            R"({"cat":{"label":"ねこ","image_url":"","visible":true,"category":"auto","order":0}})");
  // Re-adding "cat" through the rules route shows its settings again.
  rules_only = rules_input(Json::array({gift("rose", "Rose"), gift("cat", "Cat")}));
  // Sent without expected_version, which this route accepts; the combined save further down
  // answers 422 when it is missing.
  r = c.post("/api/rules", rules_only);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["gallery"]["cards"][1]["label"], "ねこ");
  EXPECT_EQ(r.json()["gallery"]["cards"][1]["order"], 0);

  // A refused combined save stores neither document; rules errors name their nested field.
  const Json stored = me(c);
  body = {{"rules", rules_input(Json::array({gift("x", "")}))}, {"gallery", gallery_input()},
          {"expected_version", stored["gift_settings_version"]}};
  r = c.post("/api/gift-settings", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["field"], "rules.gifts.0.name");
  // The rules are made valid again so that the gallery error is the one reported, now with the
  // "gallery." prefix.
  body["rules"] = rules_input(Json::array({gift("x", "X")}));
  body["gallery"] = gallery_input({{"text_color", "#12"}});
  r = c.post("/api/gift-settings", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["field"], "gallery.text_color");
  body["gallery"] = gallery_input({{"size", 10}});
  EXPECT_EQ(c.post("/api/gift-settings", body).status, 422);
  body.erase("expected_version");
  // With a valid gallery back in place, the missing version is the only reason left for the 422.
  body["gallery"] = gallery_input();
  EXPECT_EQ(c.post("/api/gift-settings", body).status, 422);
  EXPECT_EQ(me(c), stored);
}

TEST_F(Gallery, CombinedSavesKeepOnlyTheHundredMostRecentlyRemovedCards) {
  TestClient c = creator();
  // Four saves, each replacing every rule by forty new ones with a card each.
  for (int save = 1; save <= 4; ++save) {
    Json gifts = Json::array();
    Json cards = Json::object();
    for (int i = 0; i < 40; ++i) {
      // The save number in the id makes all 160 ids distinct, so no rule survives from one save to
      // the next.
      const std::string id = "s" + std::to_string(save) + "_" + std::to_string(i);
      gifts.push_back(gift(id, "Gift " + id));
      cards[id] = {{"label", id}};
    }
    // Each save changes the version, so it has to be read again for every round.
    const auto r = c.post("/api/gift-settings", Json{{"rules", rules_input(gifts)},
                                                      {"gallery", gallery_input({{"cards", cards}})},
                                                      {"expected_version", me(c)["gift_settings_version"]}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // 120 cards of removed rules, of which the 20 removed first are gone.
  const Json stored = me(c)["gallery"]["card_settings"];
  // Three replacements removed 3 × 40 = 120 cards; the limit of 100 drops s1_0 to s1_19, and the
  // 40 current cards do not count towards it: 100 + 40 = 140.
  EXPECT_EQ(stored.size(), 140u);
  EXPECT_FALSE(stored.contains("s1_19"));
  // s1_20 is the oldest card kept, right after the dropped s1_19, so the pair pins the exact
  // boundary.
  for (const char* key : {"s1_20", "s1_39", "s2_0", "s3_39", "s4_0"}) EXPECT_TRUE(stored.contains(key)) << key;
}

TEST_F(Gallery, PreviewRendersWithoutStoringOrComparing) {
  TestClient c = creator();
  // Stores an image_size other than 64, so that the 64 in the preview below can't have come from
  // the saved gallery.
  ASSERT_EQ(c.post("/api/gallery", gallery_input({{"image_size", 120}})).status, 200);
  const Json stored = me(c);
  const Json body = {{"rules", rules_input(Json::array({gift("a", "A"), gift("b", "B")}))},
                     {"gallery", gallery_input({{"max_items", 1}, {"cards", {{"b", {{"order", 0}}}, {"a", {{"order", 1}}}}}})},
                     {"expected_version", std::string(64, '0')}};
  auto r = c.post("/api/gallery/preview", body);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json view = r.json();
  EXPECT_EQ(view["image_size"], 64);  // no previous document
  // The cut to max_items comes after sorting: "a" is the first rule, but "b" has the lower order
  // and is the one card kept.
  ASSERT_EQ(view["cards"].size(), 1u);
  EXPECT_EQ(view["cards"][0]["key"], "b");
  // The preview answers with the editor's view, settings included, unlike the public state.
  EXPECT_TRUE(view.contains("card_settings"));
  EXPECT_EQ(me(c), stored);
  Json no_version = body;
  // The version must be present although the preview does not compare it with the stored one.
  no_version.erase("expected_version");
  EXPECT_EQ(c.post("/api/gallery/preview", no_version).status, 422);
}

TEST_F(Gallery, EditorAndOverlayPages) {
  TestClient c = creator();
  const std::string key = me(c)["overlay_key"];
  TestClient anonymous = client();
  // The editor pages are requested without signing in. The query accepts "True" with a capital,
  // while a word that is not a boolean gets 422.
  const struct {
    const char* path;
    bool embedded;
  } pages[] = {{"/gift-gallery", false}, {"/gift-gallery?embed=false", false}, {"/gift-gallery?embed=True", true},
               {"/gift-gallery/embed", true}};
  for (const auto& page : pages) {
    auto r = anonymous.get(page.path);
    ASSERT_EQ(r.status, 200) << page.path;
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.body.find("MIRVO_GALLERY_EDITOR"), std::string::npos) << page.path;
    EXPECT_NE(r.body.find("gallery-editor"), std::string::npos) << page.path;
    // Compares presence with the expected flag, so the marker must also be absent from the pages
    // that are not embedded.
    EXPECT_EQ(r.body.find("data-gallery-embed") != std::string::npos, page.embedded) << page.path;
  }
  EXPECT_EQ(anonymous.get("/gift-gallery?embed=maybe").status, 422);
  auto r = anonymous.get("/gallery/" + key);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("gallery_overlay"), std::string::npos);
  // A shortened key, a forty-character key that is nobody's and one with a character that doesn't
  // belong all get the same 404.
  EXPECT_EQ(anonymous.get("/gallery/" + key.substr(0, 19)).status, 404);
  EXPECT_EQ(anonymous.get("/gallery/" + std::string(40, 'Z')).status, 404);
  EXPECT_EQ(anonymous.get("/gallery/" + key.substr(0, 39) + "!").status, 404);
}

}  // namespace
}  // namespace fragtide::testing
