// The pure parts of the cloud sync: the settings fingerprint, the document built from a users
// row, the migration tickets and the failure counts of the rate limits.
#include <gtest/gtest.h>

#include "cloud/cloud_settings.hpp"
#include "cloud/sync/cloud_integration.hpp"
#include "cloud/sync/failure_counts.hpp"
#include "cloud/sync/migration_tickets.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "service/rules.hpp"

namespace fragtide::cloud {
namespace {

// Builds a stored row in which the rules and the gallery are JSON texts, not nested objects, so
// document_of_row has to parse both columns. The rules are the defaults, so the gift ids found
// there decide which cards count as current.
Json users_row(const Json& gallery) {
  return Json{{"name", "配信者"}, {"game", "APEX"}, {"base_target", 30}, {"theme", "cyan"},
              {"rules", dump(service::default_rules())}, {"gallery_json", dump(gallery)}};
}

// Canonical text sorts keys at every level, puts a space after each comma and colon, and keeps
// non-ASCII characters unescaped. The input gives b before a and d before c, so a digest of the
// text in insertion order would not match.
TEST(Fingerprint, IsTheDigestOfTheCanonicalText) {
  EXPECT_EQ(fingerprint(Json{{"b", 1}, {"a", Json{{"d", "é"}, {"c", Json::array({1, 2})}}}}),
            crypto::sha256_hex("{\"a\": {\"c\": [1, 2], \"d\": \"é\"}, \"b\": 1}"));
}

TEST(DocumentOfRow, KeepsOnlyCardsOfCurrentGiftRulesAndFillsGalleryDefaults) {
  const Json with_stale = users_row(Json{{"mode", "strip"},
                                         {"cards", {{"rose", {{"label", "バラ"}}}, {"gone", {{"label", "削除済み"}}}}}});
  // Same row as with_stale minus the "gone" card, to compare the two fingerprints below.
  const Json without = users_row(Json{{"mode", "strip"}, {"cards", {{"rose", {{"label", "バラ"}}}}}});
  const Json document = document_of_row(with_stale);
  EXPECT_FALSE(document["gallery"]["cards"].contains("gone"));
  EXPECT_EQ(document["gallery"]["cards"]["rose"]["label"], "バラ");
  EXPECT_EQ(document["gallery"]["mode"], "strip") << "stored members win";
  EXPECT_TRUE(document["gallery"].contains("size")) << "defaults fill the rest";
  // A leftover card of a removed rule must not change the fingerprint, or two rows with the same
  // effective settings would look different.
  EXPECT_EQ(fingerprint(document), fingerprint(document_of_row(without)));
  EXPECT_EQ(document, validate(document)) << "the document is already normalised";
}

TEST(DocumentOfRow, StoredSettingsThatDoNotFitAreRefused) {
  Json row = users_row(Json::object());
  // The row is otherwise the valid one from users_row, where base_target is 30, so the zero alone
  // causes the exception. The value is refused, not raised to a permitted one.
  row["base_target"] = 0;
  EXPECT_THROW(document_of_row(row), SettingsError);
}

TEST(MigrationTickets, LastFiveMinutesForTheSessionAndProfileThatAsked) {
  MigrationTickets tickets;
  // Times are passed in, so the test needs no waiting. Starting an hour after the clock's epoch
  // keeps t0 minus a five-minute window above zero.
  const auto t0 = MigrationTickets::Clock::time_point{} + std::chrono::hours(1);
  const std::string ticket = tickets.issue("key-a", 7, 3, "fp", t0);
  EXPECT_EQ(ticket.size(), 43u);
  struct Case {
    std::string key;
    std::int64_t user;
    std::chrono::seconds at;
    bool found;
  };
  // The lifetime is half-open: at 299 seconds the ticket is found, at exactly 300 it is not. The
  // last two cases are well within the time and differ from the issuing call in one value each,
  // first the key and then the user, so either mismatch alone hides the ticket.
  for (const Case& k : std::vector<Case>{{"key-a", 7, std::chrono::seconds(299), true},
                                         {"key-a", 7, std::chrono::seconds(300), false},
                                         {"key-b", 7, std::chrono::seconds(1), false},
                                         {"key-a", 8, std::chrono::seconds(1), false}}) {
    const auto found = tickets.find(ticket, k.key, k.user, t0 + k.at);
    EXPECT_EQ(found.has_value(), k.found) << k.key << " " << k.user << " " << k.at.count();
    if (found) {
      EXPECT_EQ(found->source_id, 3);
    }
  }
  // Issuing drops expired tickets.
  tickets.issue("key-a", 7, 3, "fp", t0 + std::chrono::seconds(301));
  // Looked up at t0 the ticket would have age zero and pass the time check, so a miss here shows
  // that the entry was removed and not merely judged expired.
  EXPECT_FALSE(tickets.find(ticket, "key-a", 7, t0));
}

TEST(FailureCounts, CountOnlyTheLastTenMinutesUntilCleared) {
  FailureCounts failures;
  const auto t0 = FailureCounts::Clock::time_point{} + std::chrono::hours(1);
  failures.add("a", t0);
  failures.add("a", t0 + std::chrono::seconds(300));
  EXPECT_EQ(failures.recent("a", t0 + std::chrono::seconds(599)), 2u);
  // A failure leaves the count when it is exactly 600 seconds old: the one from t0 is gone, the
  // one from t0 + 300 is still counted.
  EXPECT_EQ(failures.recent("a", t0 + std::chrono::seconds(600)), 1u);
  EXPECT_EQ(failures.recent("b", t0), 0u);
  failures.clear("a");
  // Without the clear, the failure from t0 + 300 would be 301 seconds old here and still count.
  EXPECT_EQ(failures.recent("a", t0 + std::chrono::seconds(601)), 0u);
}

TEST(FailureCounts, AReservedAttemptCountsUntilReleasedAndTheLimitHoldsExactly) {
  FailureCounts failures;
  const auto t0 = FailureCounts::Clock::time_point{} + std::chrono::hours(1);
  std::vector<FailureCounts::Clock::time_point> tickets;
  for (int i = 0; i < 3; ++i) {
    // reserve checks the limit and records the attempt in one call, and the time point it returns
    // is what release later takes. The attempts are one second apart, so each ticket has a time of
    // its own.
    const auto ticket = failures.reserve("a", 3, t0 + std::chrono::seconds(i));
    ASSERT_TRUE(ticket) << i;
    tickets.push_back(*ticket);
  }
  EXPECT_FALSE(failures.reserve("a", 3, t0 + std::chrono::seconds(10)));
  EXPECT_EQ(failures.recent("a", t0 + std::chrono::seconds(10)), 3u) << "a refused attempt records nothing";
  EXPECT_TRUE(failures.reserve("b", 3, t0 + std::chrono::seconds(10))) << "keys are counted apart";

  // Gives back the attempt made at t0 + 1, leaving those at t0 and t0 + 2. The reservation at t0 +
  // 11 then fills the limit of 3 again, so the one at t0 + 600 succeeds only because the attempt
  // from t0 has expired.
  failures.release("a", tickets[1]);
  EXPECT_EQ(failures.recent("a", t0 + std::chrono::seconds(10)), 2u);
  EXPECT_TRUE(failures.reserve("a", 3, t0 + std::chrono::seconds(11)));
  // The oldest reservation ages out of the window like any failure.
  EXPECT_TRUE(failures.reserve("a", 3, t0 + std::chrono::seconds(600)));
  failures.clear("a");
  failures.release("a", tickets[2]);  // cleared meanwhile: nothing to give back
  EXPECT_EQ(failures.recent("a", t0 + std::chrono::seconds(600)), 0u);
}

}  // namespace
}  // namespace fragtide::cloud
