// The public picture route of the running service: the catalog restored from the data folder,
// pictures fetched from a CDN peer through FRAGTIDE_CONNECT_TO and trusted through
// FRAGTIDE_TIKTOK_CA_FILE, the answer's headers, every refusal as one 404, and the catalog's
// version in the live state.
#include <sys/stat.h>

#include <fstream>

#include "catalog/image_url.hpp"
#include "fakes/fake_https.hpp"
#include "service_fixture.hpp"

namespace fragtide::testing {
namespace {

constexpr const char* kCdn = "p16-webcast.tiktokcdn.com";
constexpr const char* kUnavailable = "ギフト画像を取得できませんでした";

std::string url(const std::string& path) { return std::string("https://") + kCdn + path; }
std::string key(const std::string& path) { return catalog::image_key(url(path)); }

class GiftImageRoute : public ServiceFixture {
 protected:
  void configure(service::ServiceOptions& options) override {
    // A catalog left by an earlier version of the program, taken over at start-up.
    const auto folder = data_.path() / "tiktok_catalog";
    std::filesystem::create_directories(folder);
    const Json items = {{{"id", "5655"}, {"name", "Rose"}, {"image_url", url("/img/rose.png")}, {"type", 1}},
                        {{"id", "7"}, {"name", "Broken"}, {"image_url", url("/img/broken.png")}, {"type", 1}}};
    std::ofstream(folder / "catalog.json") << Json{{"items", items}, {"fetched_at", 1700000000}, {"skipped", 0}}.dump();

    cdn_.answer("/img/rose.png", fakes::HttpsAnswer{200, {{"Content-Type", "image/png"}}, "rose-bytes", {}, {}});
    cdn_.answer("/img/broken.png", fakes::HttpsAnswer{200, {{"Content-Type", "image/svg+xml"}}, "<svg/>", {}, {}});
    options.env = [inner = options.env, connect = cdn_.connect_to(kCdn),
                   ca = cdn_.ca_file().string()](const std::string& name) -> std::optional<std::string> {
      if (name == "FRAGTIDE_CONNECT_TO") return "unrelated.example:443:127.0.0.1:9, " + connect;
      if (name == "FRAGTIDE_TIKTOK_CA_FILE") return ca;
      return inner(name);
    };
  }

  fakes::FakeHttps cdn_{{kCdn}};
};

TEST_F(GiftImageRoute, ServesThePictureFromTheCdnThenFromTheCache) {
  TestClient c = client();
  for (const std::string& query : std::vector<std::string>{"", "?v=abc", "?v=" + std::string(64, '0')}) {
    const auto r = c.get("/gift-image/" + key("/img/rose.png") + query);
    ASSERT_EQ(r.status, 200) << query << r.body;
    EXPECT_EQ(r.body, "rose-bytes");
    EXPECT_EQ(r.header("Content-Type"), "image/png");
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(cdn_.hits("/img/rose.png"), 1);
}

TEST_F(GiftImageRoute, EveryFailureIsTheSame404) {
  std::string upper = key("/img/rose.png");
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  TestClient c = client();
  for (const std::string& path : std::vector<std::string>{"/gift-image/" + upper, "/gift-image/" + key("/img/unknown.png"),
                                 "/gift-image/" + key("/img/broken.png"), std::string("/gift-image/short"),
                                 std::string("/gift-image/..%2E%2E")}) {
    const auto r = c.get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.json()["detail"], kUnavailable) << path;
  }
  // An encoded slash makes another path altogether: the router's own 404, never a file.
  EXPECT_EQ(c.get("/gift-image/..%2Fcatalog.sqlite3").status, 404);
}

TEST_F(GiftImageRoute, TheCatalogVersionReachesTheLiveState) {
  TestClient c = signed_in();
  const Json before = c.get("/api/me").json();
  ASSERT_TRUE(before.contains("gallery_revision"));
  EXPECT_EQ(before["gallery_revision"], "1700000000:0");
  ASSERT_EQ(c.get("/gift-image/" + key("/img/rose.png")).status, 200);
  EXPECT_EQ(c.get("/api/me").json()["gallery_revision"], "1700000000:1");
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

TEST_F(GiftImageRoute, TheCatalogFolderAndItsStoresAreForTheUserOnly) {
  const mode_t umask_before = ::umask(022);  // what a desktop session usually has
  const auto folder = data_.path() / "tiktok_catalog";
  ASSERT_EQ(client().get("/gift-image/" + key("/img/rose.png")).status, 200);
  // The fixture made the folder as an older version did, open to others; a start closes it.
  stop();
  ::chmod(folder.c_str(), 0755);
  start();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "images"), 0700u);
  for (const std::string& file : std::vector<std::string>{"catalog.sqlite3", "display_names.sqlite3", "observations.sqlite3",
                                                          "images/" + key("/img/rose.png") + ".bin",
                                                          "images/" + key("/img/rose.png") + ".json"})
    EXPECT_EQ(mode_of(folder / file), 0600u) << file;
  ::umask(umask_before);
}

}  // namespace
}  // namespace fragtide::testing
