// The picture side of GiftCatalog against a real HTTPS CDN peer (a run-time certificate for the
// CDN host, reached through a connection override): what is accepted, freshness and the stale
// fallback, history, compares, the cache limit, concurrency and pacing, and the restart scan.
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <future>
#include <iterator>
#include <new>
#include <system_error>

#include "catalog/image_cache.hpp"
#include "catalog_fixture.hpp"
#include "common/crypto.hpp"
#include "db/database.hpp"
#include "support/system.hpp"

namespace fragtide::catalog {
namespace {

using namespace std::chrono_literals;

// Fetches gift pictures through GiftCatalog and checks both the result and the files left on disk.
// A test first stores a gift list, since a picture is asked for by a key made from its catalog
// address, then sets the peer's answer and calls image() or compare_image(). image() serves a
// fresh copy from disk and falls back to a stale one when a refetch fails; compare_image() fetches
// even when the copy is fresh and returns a record of the outcome. File ages are set against the
// manual clock, which also drives pacing and the wait between compares.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The key comes from the full picture address and also names the cache files, <key>.bin and
// <key>.json.
std::string key_of(const std::string& path) { return image_key(cdn_url(path)); }

// Turns the outcome into a comparable text. Other exceptions than ImageError pass through and fail
// the test.
std::string image_failure(GiftCatalog& catalog, const std::string& key) {
  try {
    catalog.image(key);
  } catch (const ImageError& e) {
    return e.type_name();
  }
  return "served";
}

class ImagesTest : public CatalogTest {
 protected:
  // A catalog whose gifts 1..n show /img/<n>.png, plus gift 99 without a picture.
  std::unique_ptr<GiftCatalog> catalog_with(int n, GiftCatalogOptions o) {
    Json gifts = Json::array();
    for (int i = 1; i <= n; ++i) gifts.push_back(gift_entry(i, "Gift " + std::to_string(i), picture(i)));
    gifts.push_back(Json{{"id", 99}, {"name", "No picture"}});
    serve_list(gifts);
    auto catalog = open(std::move(o));
    // The refresh has to come first: a picture whose address is not in the catalog is refused as
    // unknown.
    EXPECT_EQ(catalog->refresh()["state"], "ready");
    return catalog;
  }
  std::unique_ptr<GiftCatalog> catalog_with(int n) { return catalog_with(n, options()); }
  static std::string picture(int i) { return "/img/" + std::to_string(i) + ".png"; }
};

TEST_F(ImagesTest, AcceptsFiveRasterTypesAndRefusesEverythingElse) {
  // 3 * 1024 * 1024 = 3145728. The limit is inclusive, so this size is served and one byte more is
  // refused.
  const std::size_t mib3 = 3145728;
  struct Case {
    const char* what;
    fakes::HttpsAnswer answer;
    std::string outcome;  // "served" or the failure's type name
  };
  // Case i uses picture i + 1, so no case meets another's cached file. The overall limit is 1.5
  // seconds: the 4-second delay exceeds it while staying under the 5-second read time-out, and 60
  // bytes at 100 ms each would take about 6 seconds.
  const std::vector<Case> cases = {
      {"png", {200, {{"Content-Type", "image/png"}}, "png-bytes", {}, {}}, "served"},
      {"jpeg with a parameter", {200, {{"Content-Type", "image/jpeg; charset=binary"}}, "jpeg", {}, {}}, "served"},
      {"webp", {200, {{"Content-Type", "image/webp"}}, "webp", {}, {}}, "served"},
      {"gif", {200, {{"Content-Type", "image/gif"}}, "gif", {}, {}}, "served"},
      {"avif", {200, {{"Content-Type", "image/avif"}}, "avif", {}, {}}, "served"},
      {"exactly 3 MiB", {200, {{"Content-Type", "image/png"}}, std::string(mib3, 'p'), {}, {}}, "served"},
      {"3 MiB and one byte", {200, {{"Content-Type", "image/png"}}, std::string(mib3 + 1, 'p'), {}, {}}, "ImageTooLarge"},
      {"svg", {200, {{"Content-Type", "image/svg+xml"}}, "<svg/>", {}, {}}, "UnsupportedImageFormat"},
      {"type in capitals", {200, {{"Content-Type", "IMAGE/PNG"}}, "png", {}, {}}, "UnsupportedImageFormat"},
      {"html", {200, {{"Content-Type", "text/html"}}, "<p>", {}, {}}, "UnsupportedImageFormat"},
      {"no type", {200, {}, "png", {}, {}}, "UnsupportedImageFormat"},
      {"redirect on the CDN", {302, {{"Location", cdn_url("/img/1.png")}, {"Content-Type", "image/png"}}, "", {}, {}}, "HTTPStatusError"},
      {"not found", {404, {{"Content-Type", "image/png"}}, "", {}, {}}, "HTTPStatusError"},
      {"slow to answer", {200, {{"Content-Type", "image/png"}}, "late", 4s, {}}, "Timeout"},
      // Each byte arrives well within the read time-out; only the overall limit ends it.
      {"trickling body", {200, {{"Content-Type", "image/png"}}, std::string(60, 't'), {}, 100ms}, "Timeout"},
  };
  auto catalog = catalog_with(static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int gift = static_cast<int>(i) + 1;
    peer_.answer(picture(gift), cases[i].answer);
    const std::string key = key_of(picture(gift));
    EXPECT_EQ(image_failure(*catalog, key), cases[i].outcome) << cases[i].what;
    const auto file = options().directory / "images" / (key + ".bin");
    if (cases[i].outcome == "served") {
      EXPECT_EQ(read(file), cases[i].answer.body) << cases[i].what;
      // Content-Type is the first header in the served cases. Without a semicolon find() gives
      // npos and substr() keeps the whole text; "image/jpeg; charset=binary" becomes "image/jpeg".
      const auto type = cases[i].answer.headers[0].second;
      EXPECT_EQ(catalog->image(key).content_type, type.substr(0, type.find(';'))) << cases[i].what;
    } else {
      // A refused answer must leave no picture file, or a later request could take it for a cached
      // copy.
      EXPECT_FALSE(std::filesystem::exists(file)) << cases[i].what;
    }
  }
  EXPECT_EQ(peer_.hits("/img/1.png"), 1);  // the redirect was not followed
  const auto headers = peer_.last_headers(picture(1));
  EXPECT_EQ(headers.at("cache-control"), "no-cache");
  EXPECT_EQ(headers.at("pragma"), "no-cache");
  // The connection goes to the local peer, but the request still names the CDN host.
  EXPECT_EQ(headers.at("host"), kCdnHost);
}

TEST_F(ImagesTest, RefusesKeysThatAreNotInTheCatalog) {
  auto catalog = catalog_with(1);
  std::string upper = key_of(picture(1));
  // The cast keeps the argument in toupper's valid range, as a negative char would be undefined
  // behaviour. The result is the same key in capitals, which is refused, so a key has one accepted
  // spelling.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(image_failure(*catalog, upper), "InvalidImageKey");
  EXPECT_EQ(image_failure(*catalog, "../../catalog.sqlite3"), "InvalidImageKey");
  // Well formed, but made from an address that no gift has, so it fails for another reason than
  // the two above.
  EXPECT_EQ(image_failure(*catalog, image_key("https://p16-webcast.tiktokcdn.com/img/unknown.png")), "UnknownImage");
}

TEST_F(ImagesTest, FreshCopiesNeedNoNetworkAndStaleOnesStandInWhenARefetchFails) {
  auto catalog = catalog_with(1);
  serve_picture(picture(1), "first");
  const std::string key = key_of(picture(1));
  const auto file = catalog->image(key).path;
  EXPECT_EQ(peer_.hits(picture(1)), 1);

  // Freshness is judged by the file's modification time. Six days is still fresh and eight is not,
  // so the limit lies between them.
  age_file(file, 6 * 86400);
  EXPECT_EQ(catalog->image(key).path, file);
  EXPECT_EQ(peer_.hits(picture(1)), 1);

  age_file(file, 8 * 86400);
  // The second hit shows that a refetch was tried and failed before the old bytes were served.
  peer_.answer(picture(1), fakes::HttpsAnswer{500, {}, "", {}, {}});
  EXPECT_EQ(read(catalog->image(key).path), "first");
  EXPECT_EQ(peer_.hits(picture(1)), 2);

  // The file is not aged again: the failed refetch left it stale, so the next request tries the
  // network once more.
  serve_picture(picture(1), "second");
  EXPECT_EQ(read(catalog->image(key).path), "second");
  EXPECT_EQ(peer_.hits(picture(1)), 3);
}

TEST_F(ImagesTest, AnyFailureOfARefetchServesTheStaleCopyAndEndsTheCompareWithARecord) {
  // The transport keeps a reference to this variable, so it is declared before the catalog and
  // outlives it. It stays empty until the first copy is cached.
  std::function<void()> fail;  // when set, every picture fetch runs it first
  GiftCatalogOptions o = options();
  // Takes the place of the picture transport only; the gift list goes through its own client and
  // is not affected.
  o.image_fetch.transport = [&fail](const net::HttpRequest& request) {
    if (fail) fail();
    return net::http_request(request);
  };
  auto catalog = catalog_with(1, o);
  serve_picture(picture(1), "first");
  const std::string key = key_of(picture(1));
  const auto file = catalog->image(key).path;

  // One entry for each kind of exception, with the type name the record must report. Serving the
  // stale copy may not depend on the failure being a network error.
  const struct {
    const char* what;
    std::function<void()> fail;
    const char* error_type;
  } cases[] = {
      {"plain failure", [] { throw std::runtime_error("broken"); }, "RuntimeError"},
      {"file system", [] { throw std::filesystem::filesystem_error("no room", std::make_error_code(std::errc::io_error)); },
       "OSError"},
      {"store", [] { throw db::Error(10, "disk I/O error"); }, "DatabaseError"},
      {"memory", [] { throw std::bad_alloc(); }, "MemoryError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fail = c.fail;
    // Makes the copy stale, so that image() has to try the failing fetch instead of answering from
    // disk.
    age_file(file, 8 * 86400);
    EXPECT_EQ(read(catalog->image(key).path), "first");
    // Passes the 60-second wait between compares, which would otherwise refuse every round after
    // the first.
    clock_.advance(61);
    const Json record = catalog->compare_image("1");
    EXPECT_EQ(record["success"], false);
    EXPECT_EQ(record["error_type"], c.error_type);
    EXPECT_EQ(record["before_sha256"], crypto::sha256_hex("first"));
    // Nothing was fetched, so there is no hash for afterwards, while the one before still
    // describes the copy on disk.
    EXPECT_EQ(record["after_sha256"], nullptr);
    EXPECT_EQ(record["gift"]["id"], "1");
    EXPECT_EQ(read(file), "first");
  }
}

TEST_F(ImagesTest, ChangedBytesGoToHistoryAndEverySaveMovesTheVersion) {
  auto catalog = catalog_with(1);
  serve_picture(picture(1), "v1");
  const Json compared_first = catalog->compare_image("1");
  EXPECT_EQ(compared_first["success"], true);
  EXPECT_EQ(compared_first["before_sha256"], nullptr);
  // Without an earlier picture there is nothing to differ from, so a first fetch does not count as
  // a change.
  EXPECT_EQ(compared_first["changed"], false);
  const std::string v1 = crypto::sha256_hex("v1");
  // The preview address carries the hash of the bytes, so it changes exactly when the picture
  // does.
  EXPECT_EQ(catalog->find("1").value()["preview_url"], "/gift-image/" + key_of(picture(1)) + "?v=" + v1);
  const Json revision_before = catalog->snapshot()["image_revision"];

  clock_.advance(61);
  serve_picture(picture(1), "v2");
  const Json changed = catalog->compare_image("1");
  const std::string v2 = crypto::sha256_hex("v2");
  EXPECT_EQ(changed["before_sha256"], v1);
  EXPECT_EQ(changed["after_sha256"], v2);
  EXPECT_EQ(changed["changed"], true);
  EXPECT_EQ(changed["japan_ui_verified"], false);
  EXPECT_EQ(changed["gift"]["preview_url"], "/gift-image/" + key_of(picture(1)) + "?v=" + v2);
  // The replaced bytes are kept under their own hash rather than under the picture's key.
  EXPECT_EQ(read(options().directory / "images" / "history" / (v1 + ".bin")), "v1");
  EXPECT_EQ(catalog->snapshot()["image_revision"], revision_before.get<int>() + 1);

  clock_.advance(61);
  const Json same = catalog->compare_image("1");
  EXPECT_EQ(same["changed"], false);
  // Saving identical bytes still moves the revision, because the fetch time shown with the gift
  // has changed.
  EXPECT_EQ(catalog->snapshot()["image_revision"], revision_before.get<int>() + 2);
  EXPECT_EQ(catalog->find("1").value()["image_fetched_at"], clock_.wall_seconds());
  std::size_t kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(options().directory / "images" / "history")) {
    (void)entry;
    ++kept;
  }
  // Only v1 is there: v2 is still the picture in place, and saving it again made no history copy.
  EXPECT_EQ(kept, 1u);
}

#ifndef _WIN32
unsigned mode_of(const std::filesystem::path& path) { return fragtide::testing::file_mode(path); }

TEST_F(ImagesTest, EveryFolderAndFileOfTheCatalogIsForTheUserOnly) {
  // With this mask new files would usually come out as 0644 and folders as 0755, so the checks
  // pass only if the catalog narrows the modes itself. The mask belongs to the whole process and
  // is put back at the end.
  const mode_t umask_before = ::umask(022);  // what a desktop session usually has
  auto catalog = catalog_with(1);
  serve_picture(picture(1), "v1");
  catalog->compare_image("1");
  clock_.advance(61);
  serve_picture(picture(1), "v2");
  catalog->compare_image("1");  // v1 goes to history
  const auto folder = options().directory;
  const auto images = folder / "images";
  for (const auto& made : {folder, images, images / "history"}) EXPECT_EQ(mode_of(made), 0700u) << made;
  for (const auto& file : {folder / "catalog.sqlite3", images / (key_of(picture(1)) + ".bin"),
                           images / (key_of(picture(1)) + ".json"), images / "history" / (crypto::sha256_hex("v1") + ".bin")})
    EXPECT_EQ(mode_of(file), 0600u) << file;
  ::umask(umask_before);
}
#endif

TEST_F(ImagesTest, ComparesAreRefusedWithoutAPictureOrTooSoon) {
  auto catalog = catalog_with(1);
  // Gift 99 is in the catalog without a picture, and 12345 is not in it at all; both get the same
  // message. Neither refusal holds up the compare of gift 1 that follows at once.
  for (const char* gift : {"99", "12345"}) {
    try {
      catalog->compare_image(gift);
      ADD_FAILURE() << gift;
    } catch (const CatalogError& e) {
      EXPECT_STREQ(e.what(), kNoImageUrlMessage);
    }
  }
  peer_.answer(picture(1), fakes::HttpsAnswer{500, {}, "", {}, {}});
  const Json failed = catalog->compare_image("1");
  EXPECT_EQ(failed["success"], false);
  EXPECT_EQ(failed["error_type"], "HTTPStatusError");
  EXPECT_EQ(failed["after_sha256"], nullptr);
  EXPECT_EQ(failed["gift"]["id"], "1");

  clock_.advance(30);
  try {
    catalog->compare_image("1");  // the failed compare counts too
    ADD_FAILURE() << "second compare within 60 s";
  } catch (const CatalogError& e) {
    EXPECT_STREQ(e.what(), kCompareTooSoonMessage);
  }
  // 30 + 31 = 61 seconds since the failed compare. The refused call in between did not start the
  // wait again.
  clock_.advance(31);
  serve_picture(picture(1), "ok");
  EXPECT_EQ(catalog->compare_image("1")["success"], true);
}

TEST_F(ImagesTest, AFullCacheStoresNothingAndKeepsServingWhatItHas) {
  GiftCatalogOptions o = options();
  // Room for one picture of 100 bytes, not for two: 100 + 100 = 200 is over 150.
  o.image_cache_limit = 150;
  auto catalog = catalog_with(2, o);
  serve_picture(picture(1), std::string(100, 'a'));
  serve_picture(picture(2), std::string(100, 'b'));
  const auto first = catalog->image(key_of(picture(1))).path;
  EXPECT_EQ(image_failure(*catalog, key_of(picture(2))), "CacheFull");
  EXPECT_FALSE(std::filesystem::exists(options().directory / "images" / (key_of(picture(2)) + ".bin")));

  age_file(first, 8 * 86400);
  // Replacing a picture also needs room, as the old bytes would go to history and both would
  // count, again 200 against 150. The refetch is therefore refused and the stale copy is served.
  serve_picture(picture(1), std::string(100, 'c'));
  EXPECT_EQ(read(catalog->image(key_of(picture(1))).path), std::string(100, 'a'));
  clock_.advance(61);
  // The compare does not hide the full cache behind the stale copy; its record names the reason.
  EXPECT_EQ(catalog->compare_image("1")["error_type"], "CacheFull");
}

TEST_F(ImagesTest, AFullCacheMakesRoomFromTheOldestHistoryOnly) {
  GiftCatalogOptions o = options();
  o.image_cache_limit = 350;
  auto catalog = catalog_with(3, o);
  const auto history = options().directory / "images" / "history";
  const auto kept = [&](const std::string& bytes) { return std::filesystem::exists(history / (crypto::sha256_hex(bytes) + ".bin")); };
  const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
  for (const std::string& bytes : {a, b, c}) {
    // Passes the wait between compares. Each later round moves the previous bytes into history.
    clock_.advance(61);
    serve_picture(picture(1), bytes);
    ASSERT_EQ(catalog->compare_image("1")["success"], true);
  }
  // 300 bytes on disk: c in place, a and b in history (a the older).
  age_file(history / (crypto::sha256_hex(a) + ".bin"), 2 * 86400);
  age_file(history / (crypto::sha256_hex(b) + ".bin"), 86400);

  // Gift 2 needs 100 more: only the oldest history goes.
  serve_picture(picture(2), std::string(100, 'd'));
  // 300 + 100 = 400 is over 350, and dropping a brings it back to 300, so b can stay.
  EXPECT_EQ(read(catalog->image(key_of(picture(2))).path), std::string(100, 'd'));
  EXPECT_FALSE(kept(a));
  EXPECT_TRUE(kept(b));

  // Gift 3 would not fit even without any history: refused, and the history stays.
  serve_picture(picture(3), std::string(200, 'e'));
  // The pictures in place, c and d, take 200 bytes, and 200 more make 400 even with b gone. The
  // check has to come before any deletion, or b would be lost for nothing.
  EXPECT_EQ(image_failure(*catalog, key_of(picture(3))), "CacheFull");
  EXPECT_TRUE(kept(b));
  serve_picture(picture(3), std::string(60, 'e'));
  // 300 + 60 = 360 is over 350 by 10, so b goes and 260 bytes remain.
  EXPECT_EQ(read(catalog->image(key_of(picture(3))).path), std::string(60, 'e'));
  EXPECT_FALSE(kept(b));
}

TEST_F(ImagesTest, ASaveThatFailsHalfwayPutsTheEarlierPictureBack) {
  auto catalog = catalog_with(1);
  serve_picture(picture(1), "good");
  const auto bin = catalog->image(key_of(picture(1))).path;
  // The metadata can no longer be replaced: the new bytes must not stay without it.
  const auto meta = options().directory / "images" / (key_of(picture(1)) + ".json");
  std::filesystem::remove(meta);
  // A folder that is not empty now stands where the metadata file belongs, and a file cannot
  // replace it. The save therefore fails after the picture step.
  std::filesystem::create_directories(meta / "blocked");
  serve_picture(picture(1), "newer");
  const Json record = catalog->compare_image("1");
  EXPECT_EQ(record["success"], false);
  EXPECT_EQ(record["error_type"], "OSError");
  EXPECT_EQ(read(bin), "good");
  for (const auto& entry : std::filesystem::directory_iterator(bin.parent_path())) {
    // A failed save must also clean up its temporary files, or they would pile up in the cache
    // folder.
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

TEST_F(ImagesTest, FiftyRequestsForOneUncachedPictureMakeOneFetch) {
  auto catalog = catalog_with(1);
  // The delay keeps the first fetch running while the other requests arrive. They have to share
  // its result; one that starts late finds the stored copy, so the count is 1 either way.
  peer_.answer(picture(1), fakes::HttpsAnswer{200, {{"Content-Type", "image/gif"}}, "gif", 300ms, {}});
  const std::string key = key_of(picture(1));
  // Declared after the key and the catalog that the tasks use by reference; the futures wait for
  // their tasks when destroyed, before those two go.
  std::vector<std::future<std::string>> requests;
  for (int i = 0; i < 50; ++i) {
    requests.push_back(std::async(std::launch::async, [&] { return catalog->image(key).content_type; }));
  }
  for (auto& r : requests) EXPECT_EQ(r.get(), "image/gif");
  EXPECT_EQ(peer_.hits(picture(1)), 1);
}

TEST_F(ImagesTest, CachedPicturesNeverWaitBehindASlowFetch) {
  GiftCatalogOptions o = options();
  o.image_slots = 1;
  // The slow answer takes 3 seconds, so the fixture's limit of 1.5 seconds would end it before it
  // could be served.
  o.image_fetch.overall_timeout = 10s;
  auto catalog = catalog_with(2, o);
  serve_picture(picture(2), "cached");
  catalog->image(key_of(picture(2)));
  peer_.answer(picture(1), fakes::HttpsAnswer{200, {{"Content-Type", "image/png"}}, "slow", 3s, {}});
  auto slow = std::async(std::launch::async, [&] { return catalog->image(key_of(picture(1))); });
  // The peer has the request, so the slow fetch now surely holds the slot.
  ASSERT_TRUE(eventually([&] { return peer_.hits(picture(1)) == 1; }));

  // The only slot is taken by the slow fetch; a cached picture is served anyway.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(read(catalog->image(key_of(picture(2))).path), "cached");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(read(slow.get().path), "slow");
}

TEST(FetchPacer, KeepsFetchStartsAQuarterSecondApart) {
  testing::ManualClock clock;
  std::vector<double> sleeps;
  // Stands in for a real sleep: it notes the length and moves the clock by it, as waiting would.
  FetchPacer pacer(clock, 0.25, [&](double s) {
    sleeps.push_back(s);
    clock.advance(s);
  });
  pacer.wait_turn();
  pacer.wait_turn();
  clock.advance(0.1);
  pacer.wait_turn();
  clock.advance(1.0);
  pacer.wait_turn();
  // The starts fall at 0, 0.25, 0.5 and 1.5 seconds. The second call waits 0.25, the third comes
  // at 0.35 and waits the remaining 0.15, and the first and fourth do not wait.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_DOUBLE_EQ(sleeps[0], 0.25);
  // Compared with a tolerance because the remainder comes from sums that are not exact in binary.
  EXPECT_NEAR(sleeps[1], 0.15, 1e-9);
}

TEST_F(ImagesTest, PictureFetchesGoThroughThePacer) {
  auto catalog = catalog_with(3);
  for (int i = 1; i <= 3; ++i) serve_picture(picture(i), "p" + std::to_string(i));
  for (int i = 1; i <= 3; ++i) catalog->image(key_of(picture(i)));
  const auto sleeps = pacing_sleeps();
  // Three fetches have two gaps between them, and the gift-list fetch before them adds no sleep.
  ASSERT_EQ(sleeps.size(), 2u);  // the manual clock stands still between fetches
  for (double s : sleeps) EXPECT_DOUBLE_EQ(s, 0.25);
}

TEST_F(ImagesTest, ARestartFindsTheCacheAndTheVersionNeverRepeats) {
  std::vector<std::string> versions;
  Json fetched_one;
  {
    // Lives in its own block, so it is closed before the files are changed and a second catalog
    // opens the folder.
    auto catalog = catalog_with(2);
    versions.push_back(catalog->version());
    serve_picture(picture(1), "one");
    serve_picture(picture(2), "two");
    catalog->image(key_of(picture(1)));
    versions.push_back(catalog->version());
    fetched_one = catalog->find("1").value()["image_fetched_at"];
    catalog->image(key_of(picture(2)));
    versions.push_back(catalog->version());
  }
  // Gift 2's metadata is lost: still cached, but without a known fetch time.
  std::filesystem::remove(options().directory / "images" / (key_of(picture(2)) + ".json"));
  // A folder and a file whose name is not a key lie among the pictures; the scan at start-up has
  // to pass over both.
  std::filesystem::create_directories(options().directory / "images" / "stray");
  std::ofstream(options().directory / "images" / "notakey.bin") << "x";

  auto catalog = open();
  // The revision is stored, so a restart goes on from the same version instead of counting from 0
  // again.
  EXPECT_EQ(catalog->version(), versions.back());
  const Json one = catalog->find("1").value();
  EXPECT_EQ(one["preview_url"], "/gift-image/" + key_of(picture(1)) + "?v=" + crypto::sha256_hex("one"));
  EXPECT_EQ(one["image_fetched_at"], fetched_one);
  const Json two = catalog->find("2").value();
  // The hash is known although the metadata is gone, so it can be had from the picture bytes; the
  // fetch time cannot and is left out.
  EXPECT_EQ(two["preview_url"], "/gift-image/" + key_of(picture(2)) + "?v=" + crypto::sha256_hex("two"));
  EXPECT_FALSE(two.contains("image_fetched_at"));
  EXPECT_EQ(catalog->cached_url(cdn_url(picture(1))), one["preview_url"]);
  // An address that is not a cached catalog picture comes back unchanged.
  EXPECT_EQ(catalog->cached_url("https://example.com/mine.png"), "https://example.com/mine.png");

  clock_.advance(61);
  catalog->compare_image("1");
  const std::string next = catalog->version();
  // The picture's bytes are the same as before, yet the save gives a version unlike any of the
  // three noted before the restart.
  for (const auto& earlier : versions) EXPECT_NE(next, earlier);
}

}  // namespace
}  // namespace fragtide::catalog
