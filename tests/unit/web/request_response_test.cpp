/*
 * Checks the request and response types in memory, without a server or socket. Requests are filled
 * in field by field and read through their lookup methods. Responses are built through setters and
 * read back from the raw header list, which pins the exact text and order of the lines. The last
 * test covers the mapping from file name to media type and from status to phrase.
 */
#include <gtest/gtest.h>

#include "web/request.hpp"
#include "web/response.hpp"

namespace fragtide::web {
namespace {

TEST(Request, CookiesHeadersQueryAndHost) {
  Request r;
  // The first match wins across repeated header lines: `a` is 1 although the second line sends 2,
  // and `c` is still found there. A pair splits at its first `=`, so `b=x=y` yields `x=y`.
  r.headers = {{"cookie", "a=1; ft_session=\"tok en\"; b=x=y"},
               {"Cookie", "a=2; c=3"},
               {"X-Thing", "first"},
               {"x-thing", "second"}};
  r.query_string = "q=hello+world&e=%E3%81%82&flag&q=later";
  r.local_host = "127.0.0.1:8799";

  EXPECT_EQ(r.cookie("a"), "1");
  EXPECT_EQ(r.cookie("ft_session"), "tok en");
  EXPECT_EQ(r.cookie("b"), "x=y");
  EXPECT_EQ(r.cookie("c"), "3");
  EXPECT_EQ(r.cookie("missing"), std::nullopt);
  EXPECT_EQ(r.header("X-THING"), "first");
  EXPECT_EQ(r.query("q"), "hello world");
  EXPECT_EQ(r.query("e"), "あ");
  // A key without `=` is present but empty, which differs from the nullopt of an absent key.
  EXPECT_EQ(r.query("flag"), "");
  EXPECT_EQ(r.query("nope"), std::nullopt);
  EXPECT_THROW(r.param("id"), std::out_of_range);

  EXPECT_EQ(r.host(), "127.0.0.1:8799");
  r.headers.emplace_back("Host", "localhost:9000");
  EXPECT_EQ(r.host(), "localhost:9000");
}

TEST(Response, CookieLines) {
  Response res;
  res.set_cookie(Cookie{"ft_session", "TOKEN", 1209600});
  Cookie secure{"s", "v", std::nullopt};
  secure.secure = true;
  secure.same_site = "Lax";
  res.set_cookie(secure);
  res.clear_cookie("ft_session");
  ASSERT_EQ(res.headers.size(), 3u);
  // The attributes follow alphabetical order ignoring case, and the SameSite value is lowercased,
  // so `Lax` below comes out as `lax`.
  EXPECT_EQ(res.headers[0].second, "ft_session=TOKEN; HttpOnly; Max-Age=1209600; Path=/; SameSite=strict");
  EXPECT_EQ(res.headers[1].second, "s=v; HttpOnly; Path=/; SameSite=lax; Secure");
  EXPECT_EQ(res.headers[2].second,
            "ft_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=0; Path=/");
}

TEST(Response, HeadersReplaceAddAndJsonKeepsNonAscii) {
  Response res = Response::json({{"detail", "ログインが必要です"}}, 401);
  EXPECT_EQ(res.body, R"({"detail":"ログインが必要です"})");
  // Names match ignoring case: setting replaces the type that json() stored, adding keeps both
  // cookie lines, and removing drops both.
  res.set_header("content-type", "text/plain");
  EXPECT_EQ(res.header("Content-Type"), "text/plain");
  EXPECT_EQ(res.headers.size(), 1u);
  res.add_header("Set-Cookie", "a=1");
  res.add_header("set-cookie", "b=2");
  EXPECT_EQ(res.headers.size(), 3u);
  res.remove_header("SET-COOKIE");
  EXPECT_EQ(res.headers.size(), 1u);
  EXPECT_THROW(Response::file("/nonexistent/file.png", "image/png"), std::runtime_error);
}

TEST(Response, MediaTypesAndReasonPhrases) {
  EXPECT_EQ(content_type_for("a/b.JS"), "application/javascript");
  EXPECT_EQ(content_type_for("x.ico"), "image/x-icon");
  EXPECT_EQ(content_type_for("x.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("x.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("x.unknown"), "application/octet-stream");
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(599), "Unknown");
}

}  // namespace
}  // namespace fragtide::web
