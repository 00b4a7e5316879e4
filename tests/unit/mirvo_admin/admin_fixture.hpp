/*
 * Builds an AdminService from a test's configuration and feeds it requests, keeping the browser's
 * side of the conversation between calls. start() has to come first, because call() uses the
 * service, host and origin it sets. Cookies move from each response into jar_ and on into the next
 * request, so a call depends on those before it. demo_sign_in() also stores the token that later
 * non-GET calls send back. The directory and clock belong to the fixture, so a test can drop the
 * service and start another on the same store.
 */
#pragma once
// An admin application driven in-process through App::handle: requests carry the Host, Origin,
// peer address and cookies a browser on this machine would send; a hand-moved clock.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "mirvo_admin/server.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "web/request.hpp"

namespace fragtide::mirvo_admin::test {

// Long enough for create_app, which refuses a demo code of 31 characters.
inline const std::string kDemoCode = "demo-code-0123456789-abcdefghijklmnopqrstu";

class AdminFixture : public ::testing::Test {
 protected:
  AdminConfig demo_config() {
    AdminConfig config;
    config.db_path = dir_.path() / "data" / "admin-demo.sqlite3";
    config.offline_demo = true;
    config.demo_code = kDemoCode;
    return config;
  }
  // Uses the same database path as demo_config, so a plain start after a demo run sees the rows
  // that run left.
  AdminConfig plain_config() {
    AdminConfig config;
    config.db_path = dir_.path() / "data" / "admin-demo.sqlite3";
    return config;
  }

  // Reads base_url before the configuration is moved away. The URL must parse, since the result is
  // dereferenced unchecked. May be called again after service_.reset().
  void start(AdminConfig config) {
    host_ = parse_url(config.base_url)->host;
    origin_ = strip_trailing_slashes(config.base_url);
    service_ = create_app(std::move(config), AppOptions{&clock_, {}});
  }

  struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<Json> body;
    std::map<std::string, std::string> headers;  // added to (or replacing) the defaults
    std::string peer = "127.0.0.1";
    bool with_origin = true;
    // When false, both the session cookie and the token are left out; other cookies are still
    // sent.
    bool with_session = true;
  };

  web::Response call(Call c) {
    web::Request r;
    r.method = c.method;
    r.target = c.path;
    const auto q = c.path.find('?');
    // "/a?x=1" splits into "/a" and "x=1". Without a question mark, q is npos and substr keeps the
    // whole path.
    r.path = c.path.substr(0, q);
    r.query_string = q == std::string::npos ? "" : c.path.substr(q + 1);
    r.peer = c.peer;
    std::map<std::string, std::string> headers{{"Host", host_ + ":8800"}};
    if (c.with_origin && c.method != "GET") headers["Origin"] = origin_;
    if (c.with_session && !csrf_.empty() && c.method != "GET") headers["x-csrf-token"] = csrf_;
    std::string cookies;
    for (const auto& [name, value] : jar_) {
      if (!c.with_session && name == session_cookie_) continue;
      cookies += (cookies.empty() ? "" : "; ") + name + "=" + value;
    }
    if (!cookies.empty()) headers["Cookie"] = cookies;
    // Overrides come last and win, even over Cookie. The map compares names case-sensitively, so
    // an override must be spelled like the default it replaces. An empty value removes the header
    // altogether.
    for (const auto& [k, v] : c.headers) headers[k] = v;
    for (const auto& [k, v] : headers) {
      if (!v.empty()) r.headers.emplace_back(k, v);
    }
    if (c.body) {
      r.body = c.body->dump();
      r.headers.emplace_back("Content-Type", "application/json");
    }
    web::Response response = service_->app().handle(r);
    for (const auto& [name, value] : response.headers) {
      if (name != "Set-Cookie") continue;
      const auto eq = value.find('=');
      const auto end = value.find(';');
      // For "a=b; Path=/" eq is 1 and end is 3, which gives a and b. The jar ignores Path, Secure
      // and any lifetime other than zero, so the refusal of an expired session has to come from
      // the server.
      const std::string key = value.substr(0, eq), val = value.substr(eq + 1, end - eq - 1);
      if (value.find("Max-Age=0") != std::string::npos) {
        jar_.erase(key);
      } else {
        jar_[key] = val;
      }
    }
    return response;
  }
  web::Response get(const std::string& path) { return call({.path = path}); }

  static Json json(const web::Response& r) { return Json::parse(r.body); }
  static std::string detail(const web::Response& r) { return json(r)["detail"].get<std::string>(); }

  // Demo sign-in and the session's token, as the page does it.
  void demo_sign_in() {
    // A failed ASSERT leaves this helper but not the calling test.
    auto r = call({.method = "POST", .path = "/admin/auth/demo", .body = Json{{"code", kDemoCode}}});
    ASSERT_EQ(r.status, 303) << r.body;
    auto s = get("/api/admin/session");
    ASSERT_EQ(s.status, 200) << s.body;
    csrf_ = json(s)["csrf"].get<std::string>();
  }

  // Relies on rows() listing the newest entry first, and throws if the table is empty.
  Json last_audit() { return service_->store().rows("audit").at(0); }
  std::size_t audit_count(const std::string& action) {
    std::size_t n = 0;
    for (const auto& row : service_->store().rows("audit")) n += row["action"] == action ? 1 : 0;
    return n;
  }

  testing::TempDir dir_;
  testing::ManualClock clock_;
  std::unique_ptr<AdminService> service_;
  std::string host_, origin_;
  // Tests that run outside demo mode change this to the name used there, so that with_session
  // drops the right cookie.
  std::string session_cookie_ = "mirvo_admin_demo";
  std::string csrf_;
  std::map<std::string, std::string> jar_;
};

}  // namespace fragtide::mirvo_admin::test
