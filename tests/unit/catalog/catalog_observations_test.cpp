// Observations: the fingerprint's exact bytes, the three refusals in their order, and whether a
// record is still current after the catalog row changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog_observations.hpp"
#include "common/crypto.hpp"
#include "db/database.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::catalog {
namespace {

// Saves observation records through CatalogObservations and reads them back with list(), using
// hand-built catalog rows, a temporary folder and a manual clock. save() takes the row the user
// looked at and keeps its fingerprint; list() takes a whole catalog and compares that fingerprint
// with the row now in it. The row and catalog helpers therefore build the inputs of both calls,
// and a test changes one member at a time. Each test has its own folder, so records are shared
// only between the steps of one test.
constexpr const char* kIdentity = "TikTok画面で同じギフトIDを確認し、確認チェックを入れてください";
constexpr const char* kDetails = "画面上のギフト名と対象LIVE・確認条件を入力してください";
constexpr const char* kNoPicture =
    "画像を取得できていないため一致の記録はできません。画像を再取得して確認してください";

constexpr const char* kUrl = "https://p16-webcast.tiktokcdn.com/img/rose.png";

// The defaults describe a gift with a cached picture: the preview address carries a "?v=" part.
// Tests pass one without it for an uncached picture, which is what makes a claimed match
// refusable.
Json row(const std::string& name = "バラ", const std::string& preview = "/gift-image/k1?v=p1",
         const std::string& image_url = kUrl) {
  return {{"id", "5655"}, {"name", name}, {"image_url", image_url}, {"preview_url", preview},
          {"diamond_count", 1}, {"coin_count", nullptr}, {"type", 1}, {"streakable", true}};
}

Json catalog_of(std::vector<Json> rows) {
  // Starting from an explicit array keeps "items" an array when no rows are given; a default Json
  // would stay null.
  Json items = Json::array();
  for (auto& r : rows) items.push_back(std::move(r));
  return {{"state", "ready"}, {"items", std::move(items)}};
}

class ObservationsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ManualClock clock{1'700'000'123.25};
  // Declared last because it is built from the folder and the clock, and members are initialised
  // in declaration order.
  CatalogObservations observations{dir.path() / "tiktok_catalog", clock};
};

TEST(Fingerprint, IsTheHashOfTheRowsJsonArrayWithNonAsciiKept) {
  const Json r = row("バラ \"赤\"", "/gift-image/k1?v=p1");
  // The hash covers id, name, image_url and preview_url in that order, with a space after each
  // comma, quotes escaped and Japanese text left as it is. Any change to this text changes the
  // hash, so records saved earlier would stop being current.
  EXPECT_EQ(fingerprint(r),
            crypto::sha256_hex("[\"5655\", \"バラ \\\"赤\\\"\", "
                               "\"https://p16-webcast.tiktokcdn.com/img/rose.png\", "
                               "\"/gift-image/k1?v=p1\"]"));
  // Only the "?v=" part differs here, which is how new picture bytes alone reach the fingerprint.
  EXPECT_NE(fingerprint(r), fingerprint(row("バラ \"赤\"", "/gift-image/k1?v=p2")));
}

TEST_F(ObservationsTest, RefusalsComeInTheirOrderOnTrimmedTexts) {
  struct Case {
    const char* label;
    Json row;
    std::string observed_id, observed_name, context;
    bool identity_checked, image_matches;
    const char* refusal;  // nullptr: stored
  };
  const Json uncached = row("バラ", "/gift-image/k1");
  const Json no_url = row("バラ", "", "");
  // Several cases break more than one rule to pin the order. With id "1", blank texts and a
  // claimed match, the identity text wins; with a blank name and an uncached picture, the details
  // text wins. The ideographic space U+3000 counts as blank, so trimming has to go beyond ASCII.
  const std::vector<Case> cases = {
      {"not confirmed", row(), "5655", "バラ", "LIVE A", false, false, kIdentity},
      {"other id", row(), "5656", "バラ", "LIVE A", true, false, kIdentity},
      {"id with more digits", row(), "56550", "バラ", "LIVE A", true, false, kIdentity},
      {"identity before details", row(), "1", " ", " ", true, true, kIdentity},
      {"blank context", row(), "5655", "バラ", " \t\u3000", true, false, kDetails},
      {"blank name", row(), "5655", "\n", "LIVE A", true, false, kDetails},
      {"details before picture", uncached, "5655", "", "LIVE A", true, true, kDetails},
      {"match without cached picture", uncached, "5655", "バラ", "LIVE A", true, true, kNoPicture},
      {"match without picture URL", no_url, "5655", "バラ", "LIVE A", true, true, kNoPicture},
      {"no match claimed, uncached", uncached, "5655", "バラ", "LIVE A", true, false, nullptr},
      {"blanks around the id", row(), " 5655\t", "バラ", "LIVE A", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what an earlier case may have stored, so the empty-list check after a refusal does
    // not depend on the order of the cases.
    observations.clear(7, "5655");
    try {
      const Json stored = observations.save(7, c.row, c.observed_id, c.observed_name, c.context,
                                            c.identity_checked, c.image_matches);
      // Reached only when save() did not throw, so a case that expects a refusal fails here.
      EXPECT_EQ(c.refusal, nullptr) << "stored";
      EXPECT_EQ(stored["observed_id"], "5655");
    } catch (const ObservationRefused& e) {
      // Has to stop the test on null, because the next line compares the text behind this pointer.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_STREQ(e.what(), c.refusal);
      EXPECT_TRUE(observations.list(7, catalog_of({c.row})).empty());
    }
  }
}

TEST_F(ObservationsTest, StoredRecordIsAUserReportOfTrimmedTexts) {
  const Json stored = observations.save(7, row(), "5655", "  バラ ", " 配信者XのLIVE、JPアカウント \n",
                                        true, true);
  // The whole object is compared, so a member added to or dropped from the stored record fails the
  // test. The time 123.25 has an exact binary form, which lets it be compared without a tolerance.
  const Json expected = {{"observed_id", "5655"},
                         {"observed_name", "バラ"},
                         {"context", "配信者XのLIVE、JPアカウント"},
                         {"image_matches", true},
                         {"checked_at", 1'700'000'123.25},
                         {"fingerprint", fingerprint(row())},
                         {"verification_kind", "user_report"},
                         {"region", "JP"},
                         {"scope", "記録したLIVE・日時のみ"},
                         {"official_region_verified", false}};
  EXPECT_EQ(stored, expected);
  Json listed = expected;
  // "current" is absent from what save() returns and is worked out by list() against the catalog
  // it is given.
  listed["current"] = true;
  EXPECT_EQ(observations.list(7, catalog_of({row()})), (Json{{"5655", listed}}));
}

TEST_F(ObservationsTest, RecordIsCurrentOnlyWhileItsRowIsUnchanged) {
  observations.save(7, row(), "5655", "バラ", "LIVE A", true, true);
  struct Case {
    const char* label;
    Json catalog;
    bool current;
  };
  // diamond_count is not part of the fingerprint, so changing it keeps the record current. A row
  // that cannot be found counts as changed, also when the catalog has no "items" at all.
  const std::vector<Case> cases = {
      {"same row", catalog_of({row()}), true},
      {"other members changed", catalog_of({[] { Json r = row(); r["diamond_count"] = 5; return r; }()}), true},
      {"picture refetched with new bytes", catalog_of({row("バラ", "/gift-image/k1?v=p2")}), false},
      {"renamed by a catalog refresh", catalog_of({row("ローズ")}), false},
      {"picture URL changed", catalog_of({row("バラ", "/gift-image/k1?v=p1", std::string(kUrl) + "?x")}), false},
      {"gift left the catalog", catalog_of({}), false},
      {"no catalog at all", Json::object(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // This also proves that an outdated record is still listed: a lookup that found nothing would
    // give null, which does not equal false.
    EXPECT_EQ(observations.list(7, c.catalog)["5655"]["current"], c.current);
  }
}

TEST_F(ObservationsTest, RecordsArePerCreatorReplacedAndCleared) {
  observations.save(7, row(), "5655", "バラ", "LIVE A", true, false);
  clock.advance(60);
  // Same creator and gift, so this replaces the first record along with its time: 123.25 + 60 =
  // 183.25.
  observations.save(7, row(), "5655", "バラ", "LIVE B", true, true);
  const Json catalog = catalog_of({row()});
  const Json mine = observations.list(7, catalog);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine["5655"]["context"], "LIVE B");
  EXPECT_EQ(mine["5655"]["checked_at"], 1'700'000'183.25);
  EXPECT_TRUE(observations.list(8, catalog).empty());

  observations.clear(8, "5655");  // another creator's clear leaves mine
  EXPECT_EQ(observations.list(7, catalog).size(), 1u);
  observations.clear(7, "5655");
  observations.clear(7, "5655");  // gone already: no error
  EXPECT_TRUE(observations.list(7, catalog).empty());
}

TEST_F(ObservationsTest, UnreadableStoredRecordIsLeftOut) {
  observations.save(7, row(), "5655", "バラ", "LIVE A", true, false);
  // Opens the same database file beside the live object, to put in rows that save() would not
  // write: broken JSON, then an array and a string, which are valid JSON but not objects.
  db::Database store(dir.path() / "tiktok_catalog" / "observations.sqlite3");
  store.unit([](db::Connection& c) {
    c.exec("INSERT INTO observations (owner, gift_id, details) VALUES (7, '1', '{broken'), "
           "(7, '2', '[1, 2]'), (7, '3', '\"text\"')");
  });
  const Json listed = observations.list(7, catalog_of({row()}));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed.contains("5655"));
}

}  // namespace
}  // namespace fragtide::catalog
