#pragma once
// The TikTok cookies of one client: name → value, domain and path ignored (every cookie goes to
// every TikTok host). It takes TikTok's Set-Cookie headers and the signing service's
// X-Set-TT-Cookie header; `ttwid` is the one the push channel needs.
#include <map>
#include <string>
#include <string_view>

namespace fragtide::webcast {

class CookieJar {
 public:
  // Starts from a "name=value; name2=value2" text (the initial cookies of the settings).
  explicit CookieJar(std::string_view initial = {});

  // One Set-Cookie header: its first name=value pair; the attributes after it are ignored.
  void add_set_cookie(std::string_view header);
  // A cookie header text "a=1; b=2" (the signing service's X-Set-TT-Cookie).
  void add_cookie_text(std::string_view text);

  bool has(const std::string& name) const { return cookies_.count(name) != 0; }
  std::string get(const std::string& name) const;
  // The Cookie header value. Without `authenticated`, the session cookies (sessionid*, sid_*)
  // and tt-target-idc are left out, as the push channel expects of an anonymous viewer.
  std::string header(bool authenticated = true) const;

 private:
  void put(std::string_view pair);
  std::map<std::string, std::string> cookies_;
};

}  // namespace fragtide::webcast
