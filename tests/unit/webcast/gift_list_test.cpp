// The gift-list request: Japanese parameters and header, the object carrying `gifts` out of
// TikTok's answer, and the pinned client version.
#include <gtest/gtest.h>

#include "fakes/fake_tiktok.hpp"
#include "receivers/live_client.hpp"
#include "receivers/webcast/gift_list.hpp"
#include "receivers/webcast/webcast_client.hpp"

namespace fragtide::webcast {
namespace {

// Points all three service addresses at one local fake and names its certificate file for the TLS
// check, so no test leaves the machine. Tests change `settings_` before they make a client.
class GiftList : public ::testing::Test {
 protected:
  GiftList() {
    settings_.web_base = settings_.webcast_base = settings_.sign_base = fake_.base_url();
    settings_.ca_file = fake_.ca_file().string();
  }
  fakes::FakeTikTok fake_;
  WebcastSettings settings_;
};

TEST_F(GiftList, AsksInJapaneseAndReturnsTheObjectCarryingGifts) {
  // Set to a value that differs from the expected JP, so a query that followed the setting would
  // be caught below.
  settings_.region = "US";  // the catalog's list is always the Japanese one
  auto client = make_gift_list_client(settings_, kClientVersion);
  const Json data = client->fetch();
  // The client has unwrapped the answer: `gifts` sits at the top of what fetch() returns, not
  // under `data`.
  ASSERT_TRUE(data.contains("gifts")) << data.dump();
  EXPECT_EQ(data["gifts"][0]["name"], "Rose");

  const auto requests = fake_.requests();
  // One fetch makes one request. This is an assertion because the next line indexes the list.
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.path, "/webcast/gift/list/");
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"region", "JP"}, {"priority_region", "JP"}, {"app_language", "ja"}, {"browser_language", "ja-JP"},
           {"webcast_language", "ja"}, {"tz_name", "Asia/Tokyo"}, {"aid", "1988"}}) {
    EXPECT_EQ(r.query.at(name), value) << name;
  }
  EXPECT_EQ(r.headers.at("accept-language"), "ja-JP,ja;q=0.9,en;q=0.5");
  EXPECT_EQ(client->provenance().endpoint, fake_.base_url() + "/webcast/gift/list/");
  EXPECT_EQ(client->provenance().request_region, "JP");
  EXPECT_EQ(client->provenance().language, "ja");

  // An answer without a `data` object is handed over whole, for the catalog to judge.
  fake_.set_gift_list(Json{{"status_code", 10011}, {"message", "blocked"}});
  // The same client is used again, so this also shows that fetch() asks anew and does not repeat
  // its first answer.
  const Json whole = client->fetch();
  EXPECT_EQ(whole["status_code"], 10011);
  EXPECT_EQ(whole["message"], "blocked");
}

TEST_F(GiftList, ReachesTheConfiguredHostThroughConnectionOverrides) {
  const std::string base = fake_.base_url();
  // The last colon is the one before the port; the first belongs to the scheme.
  const std::string port = base.substr(base.rfind(':') + 1);
  // Names not listed here read as unset, so the machine's real environment has no influence.
  const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "FRAGTIDE_TIKTOK_WEBCAST_URL") return "https://localhost";
    if (name == "FRAGTIDE_TIKTOK_CA_FILE") return fake_.ca_file().string();
    // The form is host, port, target host, target port. The URL has no port, so https means 443,
    // and the connection for localhost:443 goes to the fake's own port.
    if (name == "FRAGTIDE_CONNECT_TO") return "localhost:443:127.0.0.1:" + port;
    return std::nullopt;
  };
  auto client = make_gift_list_client(settings_from_environment(env), kClientVersion);
  EXPECT_EQ(client->fetch()["gifts"][0]["name"], "Rose");
  // Only the connection is redirected: the recorded endpoint and the Host header keep the
  // configured name, without the fake's port.
  EXPECT_EQ(client->provenance().endpoint, "https://localhost/webcast/gift/list/");
  EXPECT_EQ(fake_.requests().at(0).headers.at("host"), "localhost");
}

TEST_F(GiftList, FailuresAndTheVersionPin) {
  try {
    // Thrown while the client is being made; no fetch() is needed to notice the mismatch.
    make_gift_list_client(settings_, "0.9.0");
    ADD_FAILURE() << "another client version must be refused";
  } catch (const receivers::LiveClientError& e) {
    EXPECT_EQ(e.type_name(), "LibraryVersionMismatch");
  }
  // The extra folder leads to a path that the fake does not serve.
  settings_.webcast_base = fake_.base_url() + "/missing";  // answers 404
  try {
    make_gift_list_client(settings_, kClientVersion)->fetch();
    ADD_FAILURE() << "a 404 is a failure";
  } catch (const receivers::LiveClientError& e) {
    EXPECT_EQ(e.type_name(), "HTTPStatusError");
  }
}

}  // namespace
}  // namespace fragtide::webcast
