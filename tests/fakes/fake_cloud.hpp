#pragma once
// An in-process stand-in for the hosted cloud project over real HTTPS: its Auth service (sign-up,
// password and refresh grants, current user, logout) and the two settings procedures of the
// project's SQL, answering with the same bodies and error forms as the real services (Auth's
// older error form {"code": <status>, "error_code": ...}; the REST layer's {"code", "message",
// "details", "hint"}). The procedures follow the shipped SQL: a save succeeds only against the
// version the snapshot reports, null and "" both meaning "nothing stored yet".
//
// Threads: the HTTPS peer's; every method may be called from any thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/errors.hpp"
#include "fakes/fake_https.hpp"

namespace fragtide::fakes {

class FakeCloud {
 public:
  static constexpr const char* kHost = "project.cloud.test";
  static constexpr const char* kKey = "sb_publishable_testkey";

  FakeCloud();

  // https://project.cloud.test, reached through connect_to().
  std::string url() const { return std::string("https://") + kHost; }
  std::string connect_to() const { return https_.connect_to(kHost); }
  const std::filesystem::path& ca_file() const { return https_.ca_file(); }
  FakeHttps& https() { return https_; }

  // A user; returns its id.
  std::string add_user(const std::string& email, const std::string& password, bool confirmed,
                       const std::string& display_name = "");
  void confirm(const std::string& email);
  // Lifetime of the access tokens handed out from now on.
  void set_expires_in(int seconds);
  // Every request then gets this answer instead (rate limits, outages, hostile bodies).
  void override_all(std::optional<HttpsAnswer> answer);

  // What the procedures keep for a user: the saved document, its version.
  std::optional<Json> stored(const std::string& user_id) const;
  // The last sign-up's redirect_to query value as sent (still encoded).
  std::string last_redirect() const;
  int hits(const std::string& path) const { return https_.hits(path); }
  // Tokens handed out so far and whether each is still valid.
  bool access_valid(const std::string& token) const;

 private:
  struct User {
    std::string id, email, password, display_name;
    bool confirmed = false;
  };
  HttpsAnswer signup(const HttpsRequest& r);
  HttpsAnswer token(const HttpsRequest& r);
  HttpsAnswer user(const HttpsRequest& r);
  HttpsAnswer logout(const HttpsRequest& r);
  HttpsAnswer snapshot(const HttpsRequest& r);
  HttpsAnswer save(const HttpsRequest& r);
  // The user of the request's bearer token, or the answer refusing it.
  const User* bearer(const HttpsRequest& r, HttpsAnswer& refusal) const;
  HttpsAnswer issue(const User& u);
  std::optional<HttpsAnswer> gate(const HttpsRequest& r) const;

  mutable std::mutex mutex_;
  FakeHttps https_;
  std::map<std::string, User> users_;                 // by e-mail
  std::map<std::string, std::string> access_;         // access token -> user id ("" once revoked)
  std::map<std::string, std::string> refresh_;        // refresh token -> user id ("" once used)
  std::map<std::string, Json> settings_;              // user id -> {"version", "document"}
  std::optional<HttpsAnswer> override_;
  std::string last_redirect_;
  int expires_in_ = 3600;
};

}  // namespace fragtide::fakes
