// The direct receiver's fixed rules: the TikTok user id, failure classification and the
// reconnect delay.
#include <gtest/gtest.h>

#include "receivers/tiktok_direct.hpp"

namespace fragtide::receivers {
namespace {

// The accepted cases fix the steps: white space goes from both ends, then the leading at signs, so
// "  @@user.name_9 \t" gives "user.name_9". Letters, digits, dots and underscores may stay.
TEST(NormalizeUniqueId, AcceptsHandlesAndRefusesEverythingElse) {
  EXPECT_EQ(normalize_unique_id("  @@user.name_9 \t"), "user.name_9");
  EXPECT_EQ(normalize_unique_id("\u3000abc\u3000"), "abc");  // Unicode white space is trimmed
  // 64 characters is the longest id accepted; the list below holds one of 65.
  EXPECT_EQ(normalize_unique_id(std::string(64, 'a')), std::string(64, 'a'));
  // Blank input and "@@" fail because nothing is left after trimming. "a@b" fails because only at
  // signs in front are dropped.
  for (const std::string& bad : std::vector<std::string>{"", "   ", "@@", "user-name", std::string(65, 'a'), "ユーザー", "a b", "a@b"}) {
    EXPECT_THROW(normalize_unique_id(bad), InvalidUniqueId) << "accepted '" << bad << "'";
  }
}

// The expected waits follow max(min_wait, 5 * 2^(failures - 1)), capped at 120. A fourth offline
// failure gives 40, above its floor of 30; a sixth gives 160, cut to 120. The largest jitter in
// the table is a tenth of the wait but at most 3 seconds, and the cap holds after it: 5 becomes
// 5.5, 80 becomes 83, 120 stays 120.
TEST(DirectBackoff, FloorsByFailureKindWithBoundedJitter) {
  struct Case {
    const char* name;
    double min_wait;
    int failures;
    double low, high;  // with no jitter, with the largest jitter
  };
  const Case cases[] = {
      {"other, first", 5, 1, 5, 5.5},      {"other, second", 5, 2, 10, 11},
      {"other, fifth", 5, 5, 80, 83},      {"other, sixth", 5, 6, 120, 120},
      {"other, much later", 5, 40, 120, 120},
      {"offline, first", 30, 1, 30, 33},   {"offline, third", 30, 3, 30, 33},
      {"offline, fourth", 30, 4, 40, 43},  {"offline, fifth", 30, 5, 80, 83},
      {"offline, sixth", 30, 6, 120, 120}, {"not found, first", 120, 1, 120, 120},
      {"not found, ninth", 120, 9, 120, 120}, {"refused, first", 60, 1, 60, 63},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(direct_backoff(c.failures, c.min_wait, 5, 120, 0.0), c.low) << c.name;
    EXPECT_DOUBLE_EQ(direct_backoff(c.failures, c.min_wait, 5, 120, 1.0), c.high) << c.name;
    // This fraction gives more than two decimals unrounded: 5 + 0.5 * 0.123456 is 5.061728.
    const double middle = direct_backoff(c.failures, c.min_wait, 5, 120, 0.123456);
    EXPECT_GE(middle, c.low) << c.name;
    EXPECT_LE(middle, c.high) << c.name;
    EXPECT_DOUBLE_EQ(middle, std::round(middle * 100) / 100) << c.name;  // two decimals
  }
}

TEST(ErrorStatus, ClassifiesFailuresByKind) {
  struct Case {
    // An exception_ptr lets client errors and ordinary exceptions share one table.
    std::exception_ptr failure;
    const char* state;
    std::string message;
    double min_wait;
  };
  // The text "x" appears in no expected message, so the wording must come from the kind, and for
  // `other` from the type name.
  auto live = [](LiveFailure kind, std::string type = {}) {
    return std::make_exception_ptr(LiveClientError(kind, "x", std::move(type)));
  };
  const std::string limit = "接続署名サービスの利用制限に達しました。時間を空けて再試行します。";
  const std::string refused = "TikTokまたは署名サービスに接続を拒否されました。TikFinityへの切り替えも利用できます。";
  const Case cases[] = {
      {live(LiveFailure::user_offline), "offline", "現在は未配信です。配信開始を待って再確認します。", 30},
      {live(LiveFailure::user_not_found), "error", "ユーザーが見つからないか、LIVE情報を取得できません。IDを確認してください。", 120},
      {live(LiveFailure::signature_rate_limit), "error", limit, 120},
      {live(LiveFailure::premium_endpoint), "error", limit, 120},
      {live(LiveFailure::webcast_blocked), "error", refused, 60},
      {live(LiveFailure::sign_api), "error", refused, 60},
      {live(LiveFailure::age_restricted), "error", refused, 60},
      {live(LiveFailure::signature_missing_tokens), "error", refused, 60},
      {live(LiveFailure::other, "ConnectTimeout"), "error", "TikTok接続を確認できません（ConnectTimeout）。再試行します。", 5},
      {std::make_exception_ptr(std::runtime_error("boom")), "error", "TikTok接続を確認できません（runtime_error）。再試行します。", 5},
  };
  for (const auto& c : cases) {
    const ErrorStatus s = error_status(c.failure);
    EXPECT_EQ(s.state, c.state) << c.message;
    EXPECT_EQ(s.message, c.message);
    // These minimum waits (30, 120, 60 and 5) are the floors used in the backoff cases above.
    EXPECT_EQ(s.min_wait, c.min_wait) << c.message;
  }
}

}  // namespace
}  // namespace fragtide::receivers
