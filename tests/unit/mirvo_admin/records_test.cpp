/*
 * Exercises the admin record routes on a demo service: who may read and write, how the seeded
 * records look through the API, and what accepted and refused writes leave behind. SetUp starts
 * the service and signs in before each test, so requests carry a session unless a test takes it
 * away. Writes go through call() or put(), and their effect is checked both through the read
 * routes and directly in service_->store(). The audit table is the common witness: an accepted
 * write adds a row, a refused one must not, and viewing a user's details adds one as well.
 */
#include "admin_fixture.hpp"

namespace fragtide::mirvo_admin::test {
namespace {

class AdminRecords : public AdminFixture {
 protected:
  void SetUp() override {
    // The service has to run before the sign-in can reach it.
    start(demo_config());
    demo_sign_in();
  }
  // Leaves the session, origin and token fields of call() at their defaults, so a put() is a fully
  // authorised write and its status depends on the path and body.
  web::Response put(const std::string& path, const Json& body) {
    return call({.method = "PUT", .path = path, .body = body});
  }
};

TEST_F(AdminRecords, ReadRoutesNeedASessionAndWritesTheTokenAndOrigin) {
  const std::vector<std::string> reads = {"/api/admin/overview", "/api/admin/users", "/api/admin/users/1",
                                          "/api/admin/gifts", "/api/admin/notices", "/api/admin/updates",
                                          "/api/admin/errors", "/api/admin/audit"};
  for (const auto& path : reads) {
    // The same path is asked with and without the session, so the 401 can come from nothing but
    // the missing session.
    EXPECT_EQ(get(path).status, 200) << path;
    EXPECT_EQ(call({.path = path, .with_session = false}).status, 401) << path;
  }
  const Json gift{{"name", "g"}, {"action", "kills_plus"}, {"amount", 1}};
  // Gates come before validation: an invalid body without a session is still 401.
  EXPECT_EQ(call({.method = "PUT", .path = "/api/admin/gifts/x", .body = Json{{"amount", 0}}, .with_session = false}).status, 401);
  // The session and body are good here and in the next call, so the 403 comes from the missing
  // origin first and from the wrong token second. A missing session gives 401 instead.
  EXPECT_EQ(call({.method = "PUT", .path = "/api/admin/gifts/x", .body = gift, .with_origin = false}).status, 403);
  EXPECT_EQ(call({.method = "PUT", .path = "/api/admin/gifts/x", .body = gift, .headers = {{"x-csrf-token", "bad"}}}).status, 403);
  // Only a body that is not JSON at all is refused before the gates.
  auto raw = call({.method = "PUT", .path = "/api/admin/gifts/x", .with_session = false});
  EXPECT_EQ(raw.status, 422);
  // Still just the seeded gift: none of the four refused PUTs stored "x".
  EXPECT_TRUE(service_->store().rows("demo_gifts").size() == 1);
}

TEST_F(AdminRecords, OverviewSearchAndDetailsOnTheSeed) {
  EXPECT_EQ(json(get("/api/admin/overview")),
            (Json{{"data_mode", "demo"}, {"registered", 3}, {"active", 2}, {"connected", 1}, {"sessions", 12},
                  {"shared_backend_connected", false}, {"live_telemetry_connected", false}}));
  // The query decodes to " デモ配信者 b " with a space at each end, and has to match user 2 and nobody
  // else.
  auto found = json(get("/api/admin/users?q=%20%E3%83%87%E3%83%A2%E9%85%8D%E4%BF%A1%E8%80%85%20b%20"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], 2);
  EXPECT_EQ(json(get("/api/admin/users?q=DEMO-CREATOR")).size(), 3u);
  // An empty query does not filter, so the three seeded users come back.
  EXPECT_EQ(json(get("/api/admin/users?q=")).size(), 3u);
  // The query is cut to 100 characters before matching: a name of 100 x is found by 150 x.
  service_->store().db([](db::Connection& c) {
    // Uncut, 150 x could not be contained in a name of 100, and the search below would find
    // nothing.
    c.exec("INSERT INTO demo_users VALUES (4, ?, 'd@example.invalid', 'active', 0, 0, '{}')", {std::string(100, 'x')});
  });
  auto long_query = json(get("/api/admin/users?q=" + std::string(150, 'x')));
  ASSERT_EQ(long_query.size(), 1u);
  EXPECT_EQ(long_query[0]["id"], 4);
  // Removed again because the list is newest first: with user 4 still there, users[0] below would
  // not be user 3.
  service_->store().db([](db::Connection& c) { c.exec("DELETE FROM demo_users WHERE id = 4"); });

  auto users = json(get("/api/admin/users"));
  EXPECT_EQ(users[0]["id"], 3);
  EXPECT_EQ(users[0]["connected"], false);
  auto detail3 = json(get("/api/admin/users/3"));
  // The table holds the rules as JSON text; the detail route has to return them parsed, as an
  // object.
  ASSERT_TRUE(detail3["rules"].is_object());
  EXPECT_EQ(detail3["rules"]["gifts"].size(), 1u);
  // Viewing a user's details is audited too, with the user's id as text for the target. Tests that
  // count or index audit rows have to allow for it.
  EXPECT_EQ(last_audit()["action"], "user.view");
  EXPECT_EQ(last_audit()["target"], "3");
  // A well-formed but unknown id gets the not-found message, while "abc" is no number and fails
  // validation with 422.
  EXPECT_EQ(detail(get("/api/admin/users/9")), "デモユーザーが見つかりません");
  EXPECT_EQ(get("/api/admin/users/abc").status, 422);
}

TEST_F(AdminRecords, SuspendAndRestoreAreAuditedWithTheirReason) {
  auto r = call({.method = "POST", .path = "/api/admin/users/1/suspension", .body = Json{{"suspended", true}, {"reason", "規約違反の確認"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(json(r), (Json{{"ok", true}, {"data_mode", "demo"}, {"real_users_affected", false}}));
  auto user = json(get("/api/admin/users/1"));
  EXPECT_EQ(user["status"], "suspended");
  EXPECT_EQ(user["connected"], 0);
  call({.method = "POST", .path = "/api/admin/users/1/suspension", .body = Json{{"suspended", false}, {"reason", "解除"}}});
  user = json(get("/api/admin/users/1"));
  EXPECT_EQ(user["status"], "active");
  // Restoring brings back the status but not the connection that the suspension ended.
  EXPECT_EQ(user["connected"], 0);
  const auto audit = service_->store().rows("audit");
  // Rows come newest first and each detail view adds one: index 0 is the view after the restore, 1
  // the restore, 2 the view after the suspension and 3 the suspension itself.
  EXPECT_EQ(audit[1]["action"], "demo.user.restore");
  EXPECT_EQ(audit[1]["details"], "解除");
  EXPECT_EQ(audit[1]["actor"], "demo-operator");
  EXPECT_EQ(audit[3]["action"], "demo.user.suspend");

  const auto before = service_->store().rows("audit").size();
  // An unknown user must give 404 and leave no audit row, so the log does not claim a suspension
  // that never happened.
  EXPECT_EQ(call({.method = "POST", .path = "/api/admin/users/9/suspension", .body = Json{{"suspended", true}, {"reason", "x"}}}).status, 404);
  EXPECT_EQ(service_->store().rows("audit").size(), before);
}

TEST_F(AdminRecords, GiftsNoticesAndUpdatesSaveInPlaceWithAudit) {
  ASSERT_EQ(put("/api/admin/gifts/new-rule", {{"name", "新"}, {"action", "kills_minus"}, {"amount", 3}}).status, 200);
  // This id is the seeded gift, so the PUT updates a row instead of adding one. It keeps its place
  // behind the newer new-rule, which is why it is gifts[1] below.
  auto r = put("/api/admin/gifts/sample-rose", {{"name", "バラ"}, {"gift_id", "5655"}, {"action", "kills_plus"}, {"amount", 1000}, {"enabled", false}});
  EXPECT_EQ(json(r), (Json{{"ok", true}, {"data_mode", "demo"}}));
  auto gifts = json(get("/api/admin/gifts"));
  ASSERT_EQ(gifts.size(), 2u);
  // The amount 1000 is the largest accepted, as 1001 is refused in RefusedWritesChangeNothing. The
  // false sent for enabled comes back as 0.
  EXPECT_EQ(gifts[1], (Json{{"id", "sample-rose"}, {"name", "バラ"}, {"gift_id", "5655"}, {"action", "kills_plus"}, {"amount", 1000}, {"enabled", 0}}));
  // new-rule was sent without gift_id and enabled, which default to an empty string and 1.
  EXPECT_EQ(gifts[0]["gift_id"], "");
  EXPECT_EQ(gifts[0]["enabled"], 1);
  EXPECT_EQ(last_audit()["action"], "demo.gift.save");
  EXPECT_EQ(last_audit()["target"], "sample-rose");

  ASSERT_EQ(put("/api/admin/notices/n1", {{"title", "t"}, {"body", "b"}}).status, 200);
  ASSERT_EQ(put("/api/admin/notices/n2", {{"title", "t"}, {"body", "b"}, {"status", "published"}}).status, 200);
  // Saves n1 again after n2 was added. It must stay at index 1 of the newest-first list, with the
  // new title.
  auto n = put("/api/admin/notices/n1", {{"title", "t2"}, {"body", "b"}, {"status", "published"}});
  EXPECT_EQ(json(n)["delivered_to_apps"], false);
  auto notices = json(get("/api/admin/notices"));
  EXPECT_EQ(notices[1]["id"], "n1");
  EXPECT_EQ(notices[1]["title"], "t2");
  // For notices and updates the audit details hold the saved status.
  EXPECT_EQ(last_audit()["details"], "published");

  // A pre-release suffix is a valid version, and the URL may be left out.
  auto u = put("/api/admin/updates/v1", {{"version", "1.2.3-beta.1"}, {"notes", "n"}});
  EXPECT_EQ(u.status, 200) << u.body;
  ASSERT_EQ(put("/api/admin/updates/v1", {{"version", "1.2.4"}, {"notes", "n"}, {"url", "https://dl.example.test/x.zip"}}).status, 200);
  auto updates = json(get("/api/admin/updates"));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["version"], "1.2.4");
  // Neither PUT named a status, so the update is a draft.
  EXPECT_EQ(updates[0]["status"], "draft");
  EXPECT_EQ(last_audit()["action"], "demo.update.save");
  EXPECT_EQ(last_audit()["details"], "draft");
}

// Sends a table of bad writes and then compares the audit log, the three record tables and user 1
// with their state before. A new rule for a field belongs here as another row.
TEST_F(AdminRecords, RefusedWritesChangeNothing) {
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string detail;  // empty: the fixed validation message
  };
  const std::string validation = "入力内容の形式・文字数・数値の範囲を確認してください。";
  const Json gift{{"name", "g"}, {"action", "kills_plus"}, {"amount", 1}};
  const Json notice{{"title", "t"}, {"body", "b"}};
  const Json update{{"version", "1.0.0"}, {"notes", "n"}};
  // Takes the base by value, so the shared gift, notice and update stay valid and each case
  // differs from them in one field.
  const auto with = [](Json base, const char* key, Json value) { base[key] = std::move(value); return base; };
  // Errors of type, length, range or version format give 422 with the fixed message. Bad ids,
  // actions, statuses and URL forms give 400 with a text of their own; an overlong URL is still a
  // 422.
  const std::vector<Case> cases = {
      {"/api/admin/users/1/suspension", {{"suspended", true}, {"reason", ""}}, 422, ""},
      {"/api/admin/users/1/suspension", {{"suspended", "yes"}, {"reason", "r"}}, 422, ""},
      {"/api/admin/users/1/suspension", {{"suspended", true}, {"reason", std::string(301, 'r')}}, 422, ""},
      {"/api/admin/gifts/x", with(gift, "amount", 0), 422, ""},
      {"/api/admin/gifts/x", with(gift, "amount", 1001), 422, ""},
      {"/api/admin/gifts/x", with(gift, "amount", "1"), 422, ""},
      {"/api/admin/gifts/x", with(gift, "gift_id", std::string(33, '1')), 422, ""},
      {"/api/admin/gifts/x", with(gift, "name", std::string(81, 'n')), 422, ""},
      {"/api/admin/gifts/has space", gift, 400, "ギフトIDまたは効果が無効です"},
      {"/api/admin/gifts/" + std::string(41, 'a'), gift, 400, "ギフトIDまたは効果が無効です"},
      {"/api/admin/gifts/x", with(gift, "action", "kills_times"), 400, "ギフトIDまたは効果が無効です"},
      {"/api/admin/notices/n", with(notice, "status", "archived"), 400, "識別子または状態が無効です"},
      {"/api/admin/notices/n.1", notice, 400, "識別子または状態が無効です"},
      {"/api/admin/notices/n", with(notice, "body", std::string(5001, 'b')), 422, ""},
      {"/api/admin/notices/n", with(notice, "title", ""), 422, ""},
      {"/api/admin/updates/v", with(update, "version", "1.2"), 422, ""},
      {"/api/admin/updates/v", with(update, "version", "12345.0.0"), 422, ""},
      {"/api/admin/updates/v", with(update, "version", "1.0.0-"), 422, ""},
      {"/api/admin/updates/v", with(update, "url", "http://dl.example.test/x"), 400, "配布URLはHTTPSで指定してください"},
      {"/api/admin/updates/v", with(update, "url", "https://u:p@dl.example.test/x"), 400, "配布URLはHTTPSで指定してください"},
      {"/api/admin/updates/v", with(update, "url", "https:///x"), 400, "配布URLはHTTPSで指定してください"},
      {"/api/admin/updates/v", with(update, "url", "https://x/" + std::string(600, 'a')), 422, ""},
      {"/api/admin/updates/v", with(update, "status", "live"), 400, "識別子または状態が無効です"},
  };
  const auto audit_before = service_->store().rows("audit").size();
  for (const Case& c : cases) {
    // Suspension is the one POST route in the table; the others are PUT.
    const bool post = c.path.find("suspension") != std::string::npos;
    auto r = call({.method = post ? "POST" : "PUT", .path = c.path, .body = c.body});
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(detail(r), c.detail.empty() ? validation : c.detail) << c.path << " " << c.body;
  }
  // Compared before the user is read below, because that detail view adds an audit row itself.
  EXPECT_EQ(service_->store().rows("audit").size(), audit_before);
  EXPECT_EQ(service_->store().rows("demo_gifts").size(), 1u);
  EXPECT_TRUE(service_->store().rows("demo_notices").empty());
  EXPECT_TRUE(service_->store().rows("demo_updates").empty());
  EXPECT_EQ(json(get("/api/admin/users/1"))["status"], "active");
}

}  // namespace
}  // namespace fragtide::mirvo_admin::test
