// Display names: the reviewed official list, the creator's names (checked as stored, after
// trimming), decorated rows and the name revision.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "catalog/gift_names.hpp"
#include "common/crypto.hpp"
#include "common/resources.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::catalog {
namespace {

const std::filesystem::path kFixtures = FRAGTIDE_CATALOG_FIXTURES;
// These texts are compared whole with what the exception carries, so a change of wording has to be
// made here too.
constexpr const char* kNameRefused = "日本語表示名は日本語を含む1〜80文字で入力してください。";
constexpr const char* kNoteRefused = "確認資料・登録理由は500文字以内です。";

// A catalog row as it is before any names are added; display() and decorate() add their members to
// it.
Json row(const std::string& id, const std::string& name) {
  return {{"id", id},           {"name", name},        {"image_url", ""},
          {"preview_url", ""},  {"diamond_count", 1},  {"coin_count", nullptr},
          {"type", 1},          {"streakable", true}};
}

// Here n counts units, not bytes: 81 times "ア" is 81 characters but 243 bytes, which is what the
// length limits in the tests depend on.
std::string repeat(const std::string& unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

// The order of the members matters: names is built from dir and clock, so both must be declared
// before it. The clock starts on a half second so that a stored time which lost its fraction would
// be noticed. Each test gets its own folder and therefore starts without saved names.
class GiftNamesTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::ManualClock clock{1'700'000'000.5};
  GiftNames names{dir.path() / "tiktok_catalog", load_official_names(kFixtures / "gifts_ja.json"), clock};
};

TEST(OfficialNames, FixtureEntriesLoadWithOptionalNote) {
  const OfficialNames official = load_official_names(kFixtures / "gifts_ja.json");
  ASSERT_EQ(official.size(), 3u);
  EXPECT_EQ(official.at("900001").name_ja, "テスト花火");
  EXPECT_EQ(official.at("900001").note, "審査記録 A-1");
  // A missing note reads as an empty text. An empty name is accepted as well, and marks an entry
  // that is listed but not named yet.
  EXPECT_EQ(official.at("900002").note, "");
  EXPECT_EQ(official.at("900003").name_ja, "");
}

// The shipped list must load, or the service does not start.
TEST(OfficialNames, ShippedListLoads) {
  EXPECT_NO_THROW(load_official_names(resource_root() / "ui_locales" / kOfficialNamesFile));
}

// Each case writes the same file name, and the message has to contain both the reason and that
// name, so that whoever starts the service can find the broken file.
TEST(OfficialNames, MissingOrMalformedListStopsWithTheReason) {
  testing::TempDir dir;
  struct Case {
    const char* content;  // nullptr: no file at all
    const char* reason;
  };
  const std::vector<Case> cases = {
      {nullptr, "cannot be read"},
      {"{\"gifts\": {", "not valid JSON"},
      {"[]", "\"gifts\""},
      {"{\"gifts\": []}", "\"gifts\""},
      {"{\"gifts\": {\"12a\": {\"name_ja\": \"バラ\"}}}", "decimal digits"},
      {"{\"gifts\": {\"12\": \"バラ\"}}", "not an object"},
      {"{\"gifts\": {\"12\": {\"note\": \"x\"}}}", "\"name_ja\" must be a text"},
      {"{\"gifts\": {\"12\": {\"name_ja\": \"バラ\", \"note\": 3}}}", "\"note\" must be a text"},
  };
  for (const auto& c : cases) {
    const auto file = dir.path() / "gifts_ja.json";
    // Removing the file first keeps one case's content from reaching the next. Before the first
    // case there is no file, which remove() does not treat as an error.
    std::filesystem::remove(file);
    // The temporary stream is closed at the end of this statement, so the content is written out
    // before the list is loaded.
    if (c.content) std::ofstream(file) << c.content;
    try {
      load_official_names(file);
      ADD_FAILURE() << "accepted: " << (c.content ? c.content : "(no file)");
    } catch (const OfficialNamesError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("gifts_ja.json"), std::string::npos) << e.what();
    }
  }
}

// Trimming comes before the checks, and what is stored is the trimmed text.
TEST_F(GiftNamesTest, SaveChecksTheTrimmedTexts) {
  struct Case {
    std::string name;
    std::string note;
    const char* refusal;  // nullptr: stored
    std::string stored_name;
  };
  // Blanks at the ends, including the full-width space U+3000, are trimmed, but a tab or control
  // character inside a name refuses it. One Japanese character is enough, so "Rose バラ" and "Gゝ"
  // pass. The lengths are tested on both sides after trimming: 80 characters are stored and 81
  // refused for the name, 500 and 501 for the note.
  const std::vector<Case> cases = {
      {"Rose", "", kNameRefused, ""},
      {"ＲＯＳＥ", "", kNameRefused, ""},  // full-width Latin is not Japanese
      {"장미", "", kNameRefused, ""},      // nor is Hangul
      {"", "", kNameRefused, ""},
      {" \t\u3000 ", "", kNameRefused, ""},
      {"バラ\tの花", "", kNameRefused, ""},
      {"バ\x01ラ", "", kNameRefused, ""},
      {repeat("ア", 81), "", kNameRefused, ""},
      {"バラ", repeat("x", 501), kNoteRefused, ""},
      {"バラ", "", nullptr, "バラ"},
      {"薔薇", "", nullptr, "薔薇"},
      {"ばら", "", nullptr, "ばら"},
      {"Rose バラ", "", nullptr, "Rose バラ"},
      {"\u3400", "", nullptr, "\u3400"},     // first ideograph of extension A
      {"Gゝ", "", nullptr, "Gゝ"},
      {"  \u3000" + repeat("ア", 80) + "\n ", "", nullptr, repeat("ア", 80)},
      {"バラ", "  " + repeat("x", 500) + "\n", nullptr, "バラ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " / note of " + std::to_string(c.note.size()) + " bytes");
    // Drops what the case before may have stored. Without this, the empty list expected after a
    // refusal would prove nothing.
    names.clear(7, "900100");
    if (c.refusal) {
      try {
        names.save(7, "900100", c.name, c.note);
        ADD_FAILURE() << "stored";
      } catch (const DisplayNameRefused& e) {
        EXPECT_STREQ(e.what(), c.refusal);
      }
      // A refusal must leave nothing behind, not even the name when only the note was too long.
      EXPECT_TRUE(names.list(7).empty());
    } else {
      names.save(7, "900100", c.name, c.note);
      EXPECT_EQ(names.list(7)["900100"]["name_ja"], c.stored_name);
    }
  }
}

TEST_F(GiftNamesTest, SecondSaveReplacesNameNoteAndTime) {
  names.save(7, "900100", " バラ ", " 配信で確認 ");
  clock.advance(30);
  names.save(7, "900100", "薔薇", "");
  names.save(7, "900200", "花", "");
  const Json listed = names.list(7);
  ASSERT_EQ(listed.size(), 2u);
  // The whole object is compared, so an additional member would fail too. The time is that of the
  // second save: 1,700,000,000.5 plus 30 seconds.
  EXPECT_EQ(listed["900100"], (Json{{"owner", 7},
                                    {"gift_id", "900100"},
                                    {"name_ja", "薔薇"},
                                    {"note", ""},
                                    {"updated_at", 1'700'000'030.5}}));
  names.clear(7, "900100");
  names.clear(7, "900100");  // gone already: no error
  EXPECT_EQ(names.list(7).size(), 1u);
  // Without a creator the list is empty instead of an error.
  EXPECT_TRUE(names.list(std::nullopt).empty());
}

// The saves set up every source a name can come from: official with a name, official without one,
// the creator's own, another creator's, and the provider's.
TEST_F(GiftNamesTest, DisplayCombinesOfficialCreatorAndProviderNames) {
  names.save(7, "900001", "わたしの花火", "自分で確認");  // the official entry wins
  names.save(7, "900003", "仮の名前", "自分の記録");      // official entry without a name yet
  names.save(7, "900100", "バラ", "配信で確認");
  names.save(7, "900300", "花", "");
  names.save(8, "900200", "ハート", "");  // another creator's
  const Json mine = names.list(7);

  struct Case {
    std::string id, provider;
    std::string name_ja, display_name, origin, note;
    Json search;
  };
  // For 900003 the creator's name fills the gap, yet origin and note stay those of the official
  // entry. For 900200 the name saved by creator 8 is not in the list of creator 7, so the
  // provider's name is shown. Search names hold the provider's name and name_ja, even an empty
  // one, but a name equal to the provider's is listed once, as 900300 shows.
  const std::vector<Case> cases = {
      {"900001", "Fireworks", "テスト花火", "テスト花火", "official_reviewed", "審査記録 A-1",
       {"Fireworks", "テスト花火"}},
      {"900002", "Comet", "審査中の名前", "審査中の名前", "official_reviewed", "", {"Comet", "審査中の名前"}},
      {"900003", "Star", "仮の名前", "仮の名前", "official_reviewed", "名前は確認待ち", {"Star", "仮の名前"}},
      {"900100", "Rose", "バラ", "バラ", "user_display_name", "配信で確認", {"Rose", "バラ"}},
      {"900200", "Heart", "", "Heart", "provider", "", {"Heart", ""}},
      {"900300", "花", "花", "花", "user_display_name", "", {"花"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The creator's names are passed in as list() returned them, so one listing serves every row.
    const Json shown = names.display(row(c.id, c.provider), mine);
    EXPECT_EQ(shown["name"], c.provider);  // the provider's name is never replaced
    EXPECT_EQ(shown["diamond_count"], 1);
    EXPECT_EQ(shown["original_name"], c.provider);
    EXPECT_EQ(shown["name_ja"], c.name_ja);
    EXPECT_EQ(shown["display_name"], c.display_name);
    EXPECT_EQ(shown["name_origin"], c.origin);
    EXPECT_EQ(shown["name_note"], c.note);
    EXPECT_EQ(shown["search_names"], c.search);
  }
}

TEST_F(GiftNamesTest, DecorateIsPerCreatorAndRevisionFollowsTheirNames) {
  // The state and retry_after members stand for whatever else a snapshot carries; decorate() must
  // hand them on unchanged.
  const Json snapshot = {{"state", "ready"},
                         {"items", Json::array({row("900100", "Rose"), row("900200", "Heart")})},
                         {"retry_after", 12}};
  const Json fresh = names.decorate(7, snapshot);
  EXPECT_EQ(fresh["state"], "ready");
  EXPECT_EQ(fresh["retry_after"], 12);
  EXPECT_EQ(fresh["items"][0]["display_name"], "Rose");
  EXPECT_FALSE(snapshot["items"][0].contains("display_name"));  // the caller's copy is untouched
  // The revision is a hash of the creator's names, so having none gives the hash of an empty
  // object. No creator at all gives the same value.
  EXPECT_EQ(fresh["name_revision"], crypto::sha256_hex("{}"));
  EXPECT_EQ(names.decorate(std::nullopt, snapshot)["name_revision"], fresh["name_revision"]);

  names.save(8, "900100", "バラ", "");
  const Json after_other = names.decorate(7, snapshot);
  // A name saved by creator 8 must change neither the revision nor the rows that creator 7 sees.
  EXPECT_EQ(after_other["name_revision"], fresh["name_revision"]);
  EXPECT_EQ(after_other["items"], fresh["items"]);

  names.save(7, "900100", "薔薇", "確認");
  const Json named = names.decorate(7, snapshot);
  // The clock was not advanced in this test, so the time inside the hashed text below is still the
  // starting value. Spaces, key order and number format of that text all count, since one
  // different byte changes the hash.
  EXPECT_EQ(named["items"][0]["display_name"], "薔薇");
  // Canonical text of the creator's names: keys sorted at every level, non-ASCII kept.
  EXPECT_EQ(named["name_revision"],
            crypto::sha256_hex("{\"900100\": {\"gift_id\": \"900100\", \"name_ja\": \"薔薇\", "
                               "\"note\": \"確認\", \"owner\": 7, \"updated_at\": 1700000000.5}}"));
  names.clear(7, "900100");
  // With the name cleared the first revision comes back: it depends on the content alone and is
  // not a counter.
  EXPECT_EQ(names.decorate(7, snapshot)["name_revision"], fresh["name_revision"]);
}

// Names survive a restart: they live in display_names.sqlite3 in the catalog folder.
TEST_F(GiftNamesTest, NamesAreKeptInTheCatalogFolder) {
  names.save(7, "900100", "バラ", "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "tiktok_catalog" / "display_names.sqlite3"));
  // The second object is opened on the same folder with an empty official list, so the name it
  // returns can only come from the stored file.
  GiftNames reopened(dir.path() / "tiktok_catalog", {}, clock);
  EXPECT_EQ(reopened.list(7)["900100"]["name_ja"], "バラ");
}

}  // namespace
}  // namespace fragtide::catalog
