// The picture URL check, the allow-list setting and picture keys.
#include <gtest/gtest.h>

#include "catalog/image_url.hpp"

namespace fragtide::catalog {
namespace {

TEST(ImageUrl, AllowsOnlyHttpsOnTheCdnWithoutCredentials) {
  struct Case {
    std::string url;
    bool allowed;
  };
  // Scheme and host are compared without regard to case. A port may be left out or be 443; an
  // empty one is refused, and so is 99999999, which is too large for a port number. The host must
  // end with a listed entry including its leading dot, so neither the bare domain nor a longer
  // word with the same ending passes.
  const Case cases[] = {
      {"https://p16-webcast.tiktokcdn.com/img/rose.webp~tplv.png", true},
      {"HTTPS://P16-Webcast.TikTokCDN.com/img/rose.png", true},
      {"https://p16-webcast.tiktokcdn.com:443/img/rose.png", true},
      {"https://p16-webcast.tiktokcdn-us.com/img/rose.png", true},
      {"http://p16-webcast.tiktokcdn.com/img/rose.png", false},
      {"https://user@p16-webcast.tiktokcdn.com/img/rose.png", false},
      {"https://user:pw@p16-webcast.tiktokcdn.com/img/rose.png", false},
      {"https://p16-webcast.tiktokcdn.com:8443/img/rose.png", false},
      {"https://p16-webcast.tiktokcdn.com:99999999/img/rose.png", false},
      {"https://p16-webcast.tiktokcdn.com:/img/rose.png", false},
      {"https://tiktokcdn.com/img/rose.png", false},  // the entry itself, without a subdomain
      {"https://eviltiktokcdn.com/img/rose.png", false},
      {"https://p16-webcast.tiktokcdn.com.evil.example/rose.png", false},
      {"https://127.0.0.1/rose.png", false},
      {"not a url", false},
      {"https://p16-webcast.tiktokcdn.com/" + std::string(4096, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(image_url_allowed(c.url, default_image_hosts()), c.allowed) << c.url;
  EXPECT_FALSE(image_value_allowed(Json(5), default_image_hosts()));
  // The part before the filler has 24 characters, so the URL is exactly 4096 long, the greatest
  // length accepted.
  const std::string at_limit = "https://a.tiktokcdn.com/" + std::string(4096 - 24, 'x');
  ASSERT_EQ(at_limit.size(), 4096u);
  EXPECT_TRUE(image_url_allowed(at_limit, default_image_hosts()));
}

TEST(ImageUrl, AllowListComesFromTheEnvironment) {
  // The lookup answers for a single name, so the test does not depend on the real environment.
  const auto env_with = [](std::optional<std::string> value) {
    return EnvLookup([value](const std::string& name) {
      return name == "FRAGTIDE_GIFT_IMAGE_HOSTS" ? value : std::nullopt;
    });
  };
  EXPECT_EQ(image_hosts_from_environment(env_with(std::nullopt)), default_image_hosts());
  EXPECT_EQ(default_image_hosts().size(), 6u);
  // Entries are trimmed and put in lower case. The one without a leading dot, the empty one and
  // the lone dot are dropped.
  const ImageHosts hosts = image_hosts_from_environment(env_with(" .Images.Example , bad.example ,., .cdn.test"));
  EXPECT_EQ(hosts, (ImageHosts{".images.example", ".cdn.test"}));
  EXPECT_TRUE(image_url_allowed("https://a.cdn.test/x.png", hosts));
  // The setting replaces the built-in list instead of adding to it.
  EXPECT_FALSE(image_url_allowed("https://p16-webcast.tiktokcdn.com/x.png", hosts));
}

TEST(ImageUrl, KeysAreLowerCaseSha256Hex) {
  const std::string key = image_key("abc");
  EXPECT_EQ(key, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(is_image_key(key));
  std::string upper = key;
  // The digest starts with a small b, so only the case changes here.
  upper[0] = 'B';
  EXPECT_FALSE(is_image_key(upper));
  EXPECT_FALSE(is_image_key(key.substr(1)));
  // Still 64 characters long, so it is the check of the characters that must refuse it.
  EXPECT_FALSE(is_image_key("../" + key.substr(3)));
}

}  // namespace
}  // namespace fragtide::catalog
