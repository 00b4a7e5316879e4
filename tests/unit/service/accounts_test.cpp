/*
 * Checks the account layer's small decisions in isolation: password hashes, the address pattern,
 * the login failure window and the Origin check. The throttle takes its time from a manual clock
 * and the Origin check reads a request built by hand, so no case waits or needs a server. The
 * tables pair an input with its verdict and print the input of a failing row.
 */
#include <gtest/gtest.h>

#include "service/accounts.hpp"
#include "service/login_throttle.hpp"
#include "support/manual_clock.hpp"

namespace fragtide::service {
namespace {

TEST(PasswordHash, StoredFormAndCheck) {
  std::string stored = password_hash("correct horse");
  // An ASSERT, because the lines below index position 32 and cut the text at 33 and 40. The form
  // is 32 characters, a colon and 128 characters, 161 in all.
  ASSERT_EQ(stored.size(), 32u + 1 + 128u);
  EXPECT_EQ(stored[32], ':');
  EXPECT_TRUE(check_password("correct horse", stored));
  EXPECT_FALSE(check_password("correct horsE", stored));
  EXPECT_NE(password_hash("correct horse"), stored);  // fresh salt each time
  // Malformed stored values are a failed check, never an error.
  for (const std::string& bad : std::vector<std::string>{"", "nocolon", "zz:zz", stored.substr(0, 33) + "abcd",
                                ":" + stored.substr(33), stored.substr(0, 40)})
    EXPECT_FALSE(check_password("correct horse", bad)) << bad;
}

TEST(PasswordHash, TheUnmatchableHashHasTheStoredFormSoItsCheckDerivesAKey) {
  // A malformed value would be refused before the derivation, which is what it must not be.
  const std::string& dummy = unmatchable_password_hash();
  ASSERT_EQ(dummy.size(), 32u + 1 + 128u);
  EXPECT_EQ(dummy.find_first_not_of("0123456789abcdef:"), std::string::npos);
  EXPECT_EQ(dummy[32], ':');
  // Compares addresses, not text, so a hash built anew on each call would fail here.
  EXPECT_EQ(&unmatchable_password_hash(), &dummy) << "made once";
  EXPECT_FALSE(check_password("", dummy));
  EXPECT_FALSE(check_password("password123", dummy));
}

TEST(EmailPattern, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"a@b.c", true},          {"first.last@mail.example.jp", true}, {"a@b..c", true},
      {"a@.b", false},          {"a@b.", false},                      {"@b.c", false},
      {"a@bc", false},          {"a b@c.d", false},                   {"a@b@c.d", false},
      {"a\u3000@b.c", false},   {"", false},                          {"ユーザー@例え.日本", true},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(email_matches(address), ok) << address;
}

TEST(LoginThrottle, TwelveFailuresInTheWindowBlockUntilTheyAge) {
  testing::ManualClock clock(1000.0);
  LoginThrottle throttle(clock);
  for (int i = 0; i < 11; ++i) {
    EXPECT_FALSE(throttle.blocked("1.2.3.4"));
    throttle.record_failure("1.2.3.4");
    clock.advance(1);
  }
  EXPECT_FALSE(throttle.blocked("1.2.3.4"));
  throttle.record_failure("1.2.3.4");
  EXPECT_TRUE(throttle.blocked("1.2.3.4"));
  EXPECT_FALSE(throttle.blocked("5.6.7.8"));
  // A failure exactly 600 s old no longer counts, which leaves at most eleven, one under the
  // limit.
  clock.set_wall(1000.0 + 600.0);  // the oldest failure is now 600 s old
  EXPECT_FALSE(throttle.blocked("1.2.3.4"));
  throttle.clear("1.2.3.4");
  EXPECT_FALSE(throttle.blocked("1.2.3.4"));
}

TEST(ProtectOrigin, SameHostOnlyOverHttp) {
  web::Request request;
  request.headers = {{"Host", "127.0.0.1:8799"}};
  EXPECT_NO_THROW(protect_origin(request));  // no Origin header
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8799", true}, {"https://127.0.0.1:8799", true},
      {"null", false},                 {"http://127.0.0.1:8800", false},
      {"http://localhost:8799", false}, {"ftp://127.0.0.1:8799", false},
      {"http://evil.example", false},  {"not a url", false},
      {"HTTP://127.0.0.1:8799", true},  {"http://127.0.0.1:8799/", true},
      {"http://127.0.0.1:8799abc", false}, {"http://127.0.0.1:87990", false},
      {"http://127.0.0.1", false},     {"http://x@127.0.0.1:8799", false},
      {"http://127.0.0.1:8799/p", false}, {"http://127.0.0.1:8799?q", false},
      {"http://127.0.0.1.evil.example:8799", false}, {"http://127.0.0.1:", false},
  };
  // Both headers are replaced for each row, so nothing carries over. The Origin must name the Host
  // with its port: 8800 or no port is refused, and localhost is not resolved to 127.0.0.1. Upper
  // case in the scheme and a bare trailing slash are tolerated, a path or query is not.
  for (const auto& [origin, ok] : cases) {
    request.headers = {{"Host", "127.0.0.1:8799"}, {"Origin", origin}};
    if (ok) {
      EXPECT_NO_THROW(protect_origin(request)) << origin;
    } else {
      try {
        protect_origin(request);
        // Reached only when nothing was thrown; the remaining rows still run.
        ADD_FAILURE() << origin;
      } catch (const Refusal& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.detail(), "この送信元からは操作できません");
      }
    }
  }
}

}  // namespace
}  // namespace fragtide::service
