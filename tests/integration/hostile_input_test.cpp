// Requests shaped to hurt the service rather than use it. Each is refused with the route's own
// answer, and the service goes on serving.
#include "service_fixture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <vector>

#include "service/data_folder.hpp"

namespace fragtide::testing {
namespace {

using HostileInput = ServiceFixture;

std::string deeply_nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST_F(HostileInput, DeeplyNestedBodiesAreRefusedAsUnreadable) {
  TestClient creator = signed_in();
  creator.origin = origin();
  const Json before = creator.get("/api/me").json();
  const std::string deep_array = deeply_nested(65000);
  const std::string deep_member = R"({"rules": )" + deep_array + "}";
  struct Case {
    const char* path;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      // A cross-site form can send this without a preflight.
      {"/api/auth/login", deep_array, "text/plain"},
      {"/api/auth/register", deep_array, "application/json"},
      {"/api/event", R"({"event": "gift", "data": {"giftId": )" + deep_array + "}}", "application/json"},
      {"/api/rules", deep_member, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = creator.post_raw(c.path, c.body, c.content_type);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_TRUE(r.json().contains("detail"));
  }
  EXPECT_EQ(client().get("/api/health").status, 200);
  // Nothing was counted or saved.
  auto state = creator.get("/api/me");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.json()["revision"], before["revision"]);
  EXPECT_EQ(state.json()["rules"], before["rules"]);
}

TEST_F(HostileInput, PagesCarryHardeningHeaders) {
  auto creator = signed_in();
  const std::string overlay = "/overlay/" + creator.get("/api/me").json()["overlay_key"].get<std::string>();
  for (const std::string path : {"/", "/login", "/dashboard", overlay.c_str()}) {
    SCOPED_TRACE(path);
    auto page = client().get(path);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
    const std::string policy = page.header("Content-Security-Policy").value_or("");
    for (const char* directive : {"script-src 'self'", "object-src 'none'", "frame-ancestors 'self'"})
      EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  // Scripts, styles and data answers are never sniffed into something else.
  for (const std::string path : {"/static/js/api.js", "/ui/i18n.js", "/api/health"}) {
    auto answer = client().get(path);
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_FALSE(answer.header("Content-Security-Policy")) << path;
  }
}

TEST_F(HostileInput, OnlyUnreadableBodiesAreRefusedBeforeTheSessionCheck) {
  struct Case {
    std::string body;
    int status;
  };
  // Without a session: readable JSON of the wrong shape meets the session check first.
  for (const auto& [body, status] : {Case{"[1, 2]", 401}, Case{"\"text\"", 401}, Case{"null", 401},
                                     Case{"{not json", 422}, Case{deeply_nested(200), 422}}) {
    auto r = client().post_raw("/api/rules", body);
    EXPECT_EQ(r.status, status) << body.substr(0, 20);
  }
  auto creator = signed_in();
  EXPECT_EQ(creator.post_raw("/api/rules", "[1, 2]").status, 422);
}

TEST_F(HostileInput, ParallelGuessesGetNoMorePasswordChecksThanTheLimit) {
  signed_in("target@example.com");
  std::vector<std::future<int>> guesses;
  for (int i = 0; i < 64; ++i) {
    guesses.push_back(std::async(std::launch::async, [this, i] {
      return client().post("/api/auth/login", Json{{"email", "target@example.com"},
                                                   {"password", "wrong-guess-" + std::to_string(i)}}).status;
    }));
  }
  std::map<int, int> statuses;
  for (auto& guess : guesses) ++statuses[guess.get()];
  EXPECT_EQ(statuses, (std::map<int, int>{{401, 12}, {429, 52}}));
  // The right password is refused too while the key is blocked.
  EXPECT_EQ(client().post("/api/auth/login", Json{{"email", "target@example.com"}, {"password", "password123"}}).status, 429);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST_F(HostileInput, PrivateDataIsForItsOwnUserOnly) {
  // The fixture's folder existed (empty, as the umask made it) before the service started.
  EXPECT_EQ(mode_of(data_.path()), 0700u);
  signed_in();
  for (const char* file : {"fragtide.sqlite3", "fragtide.sqlite3-wal", "fragtide.sqlite3-shm"})
    EXPECT_EQ(mode_of(data_.path() / file), 0600u) << file;

  // An older installation's files are tightened at the next start.
  stop();
  ::chmod(data_.path().c_str(), 0755);
  ::chmod((data_.path() / "fragtide.sqlite3").c_str(), 0644);
  start();
  EXPECT_EQ(mode_of(data_.path()), 0700u);
  EXPECT_EQ(mode_of(data_.path() / "fragtide.sqlite3"), 0600u);

  // A folder that is not the service's own (it holds other things and no database) keeps its mode;
  // a new one is made private, parents included as needed.
  TempFolder other;
  std::ofstream(other.path() / "notes.txt") << "mine";
  ::chmod(other.path().c_str(), 0755);
  service::prepare_data_folder(other.path());
  EXPECT_EQ(mode_of(other.path()), 0755u);
  service::prepare_data_folder(other.path() / "a" / "data");
  EXPECT_EQ(mode_of(other.path() / "a" / "data"), 0700u);
}

}  // namespace
}  // namespace fragtide::testing
