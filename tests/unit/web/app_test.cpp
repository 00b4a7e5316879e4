// App::handle without sockets: routing, the order of checks, and the error edge.
#include "web/app.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace fragtide::web {
namespace {

// Fills path and target with the same text, so requests made here carry no query string. The path
// is copied before it is moved into target; the other way round it would be left unspecified.
// Headers and peer are left for the test to set.
Request make(std::string method, std::string path, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.target = std::move(path);
  r.body = std::move(body);
  return r;
}

TEST(Router, TemplatesFillTypedParameters) {
  App app;
  // The :int suffix makes the parameter a checked number, which is why the answer holds 42 and not
  // "42". A parameter without a suffix stays text.
  app.get("/api/items/{item_id:int}/names/{lang}", [](Request& r) {
    return Response::json({{"id", r.param_int("item_id")}, {"lang", r.param("lang")}});
  });
  Request ok = make("GET", "/api/items/42/names/ja");
  const Response res = app.handle(ok);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(Json::parse(res.body), Json::parse(R"({"id": 42, "lang": "ja"})"));

  // The template matches by shape and the type fails afterwards, so this is 422 and not the 404 of
  // an unknown path.
  Request bad = make("GET", "/api/items/abc/names/ja");
  EXPECT_EQ(app.handle(bad).status, 422);

  // The number of segments must match exactly, and an empty segment does not fill a parameter.
  for (const char* path : {"/api/items/42/names", "/api/items/42/names/ja/x", "/api/items//names/ja"}) {
    Request r = make("GET", path);
    EXPECT_EQ(app.handle(r).status, 404) << path;
  }
}

TEST(Router, SameMethodAndTemplateTwiceIsAProgrammingError) {
  App app;
  app.get("/a/{x}", [](Request&) { return Response{}; });
  // The clash is raised on registration, before a request is handled. Method and template together
  // form the key, so POST on the same template is accepted.
  EXPECT_THROW(app.get("/a/{x}", [](Request&) { return Response{}; }), std::logic_error);
  EXPECT_NO_THROW(app.post("/a/{x}", [](Request&) { return Response{}; }));
}

TEST(Router, UnknownRouteAndWrongMethodGoThroughTheErrorMap) {
  App app;
  app.get("/thing", [](Request&) { return Response::json("got"); });
  app.post("/thing", [](Request&) { return Response::json("posted"); });
  // The first function rewrites the text of an error. The prefix shows that the router's own 404
  // and 405 pass through it like other errors.
  app.set_error_texts({[](std::string_view text) { return "translated:" + std::string(text); }, {}});

  Request missing = make("GET", "/nothing");
  Response res = app.handle(missing);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(Json::parse(res.body)["detail"], "translated:Not Found");

  // The path is known under other methods, so the answer is 405 with the methods that would work.
  // HEAD is listed although it was not registered, because it comes with GET.
  Request wrong = make("DELETE", "/thing");
  res = app.handle(wrong);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(Json::parse(res.body)["detail"], "translated:Method Not Allowed");
  EXPECT_EQ(res.header("allow"), "GET, HEAD, POST");
}

TEST(ErrorEdge, DefaultTextsAnswerDetailWithStatusFieldAndHeaders) {
  App app;
  // A null detail is replaced by the standard phrase for the status, here Unauthorized for 401,
  // and the refusal's headers are kept.
  app.get("/plain", [](Request&) -> Response { throw Refusal(401, nullptr, {{"WWW-Authenticate", "x"}}); });
  app.get("/text", [](Request&) -> Response { throw Refusal(409, "このメールアドレスは登録済みです"); });
  // An object detail is passed on as JSON, not turned into text.
  app.get("/object", [](Request&) -> Response { throw Refusal(400, Json{{"code", 7}}); });
  // A field key adds a field member beside detail, which lets a page mark the input concerned.
  app.get("/field", [](Request&) -> Response { throw Refusal(400, "x", FieldKey{"gifts.2.name"}, {{"X-A", "1"}}); });
  // The message of a validation error must not reach the client; the check at the end of this test
  // looks for it in the body.
  app.get("/invalid", [](Request&) -> Response { throw ValidationError("secret reason"); });

  Request r1 = make("GET", "/plain");
  Response res = app.handle(r1);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(res.body, R"({"detail":"Unauthorized"})");
  // The header was set as WWW-Authenticate and is read in lower case, so lookup ignores case.
  EXPECT_EQ(res.header("www-authenticate"), "x");

  Request r2 = make("GET", "/text");
  EXPECT_EQ(app.handle(r2).body, R"({"detail":"このメールアドレスは登録済みです"})");
  Request r3 = make("GET", "/object");
  EXPECT_EQ(app.handle(r3).body, R"({"detail":{"code":7}})");
  Request r5 = make("GET", "/field");
  res = app.handle(r5);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"detail":"x","field":"gifts.2.name"})");
  EXPECT_EQ(res.header("x-a"), "1");

  Request r4 = make("GET", "/invalid");
  res = app.handle(r4);
  EXPECT_EQ(res.status, 422);
  EXPECT_EQ(res.body.find("secret"), std::string::npos);
}

// Its message stands for sensitive text, so the tests can check that the log names the type and
// leaves the message out.
struct SecretFailure : std::runtime_error {
  SecretFailure() : std::runtime_error("password=hunter2") {}
};

TEST(ErrorEdge, AnythingElseIsTheGeneric500LoggedOnceByType) {
  App app;
  app.get("/boom", [](Request&) -> Response { throw SecretFailure(); });
  Request r = make("GET", "/boom");
  ::testing::internal::CaptureStderr();
  const Response res = app.handle(r);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(res.status, 500);
  // The body is plain text rather than the JSON detail used for refusals, and says nothing about
  // the cause.
  EXPECT_EQ(res.body, "Internal Server Error");
  EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_NE(log.find("SecretFailure"), std::string::npos) << log;
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  // The first line break must be the last character, which rules out both a second line and a
  // missing end of line.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << "exactly one line: " << log;
}

TEST(ErrorEdge, FailingErrorTextsOrHookIsAlsoTheGeneric500) {
  App app;
  // The unknown path leads to a 404 whose text is then translated, so the failure happens while an
  // error is already being answered. It must still end as a 500 and not escape from handle.
  app.set_error_texts({[](std::string_view) -> std::string { throw std::runtime_error("translation bug"); }, {}});
  Request r = make("GET", "/nothing");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app.handle(r).status, 500);

  App hooked;
  hooked.get("/", [](Request&) { return Response::json(1); });
  // Here the route itself succeeds, and the hook's failure replaces its answer.
  hooked.on_response([](const Request&, Response&) { throw std::runtime_error("hook bug"); });
  Request r2 = make("GET", "/");
  EXPECT_EQ(hooked.handle(r2).status, 500);
  ::testing::internal::GetCapturedStderr();
}

// Order on a route with a body: unreadable JSON (422), then the guard (401), then the
// path parameter types and the body fields (422), then the handler.
class GuardOrder : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteOptions options;
    options.body = Schema{int_field("count").require()};
    // The test adds the header as Cookie and the guard asks for cookie, which works because names
    // are compared without case.
    options.guard = [](Request& r) {
      if (r.header("cookie") != "ok") throw Refusal(401, "ログインが必要です");
    };
    // Echoes the parsed body. A 200 therefore means that parsing, guard, path type and fields have
    // all passed.
    app.post("/api/things/{id:int}", [](Request& r) { return Response::json(r.json); }, options);
  }
  // Builds a new request for each call, so no parsed body or parameter carries over from one check
  // to the next.
  int status(const std::string& path, const std::string& body, bool signed_in) {
    Request r = make("POST", path, body);
    if (signed_in) r.headers.emplace_back("Cookie", "ok");
    return app.handle(r).status;
  }
  App app;
};

// Most requests break more than one rule, and the status tells which check came first. The path x
// gives 401 without the cookie and 422 with it, so the guard runs before the type of id is
// checked.
TEST_F(GuardOrder, ChecksRunInTheDeclaredOrder) {
  EXPECT_EQ(status("/api/things/1", "{not json", false), 422);   // before the guard
  EXPECT_EQ(status("/api/things/1", "[1]", false), 401);         // readable, not an object: a field rule
  EXPECT_EQ(status("/api/things/1", "[1]", true), 422);
  EXPECT_EQ(status("/api/things/1", R"({"count": "x"})", false), 401);  // guard before fields
  EXPECT_EQ(status("/api/things/x", R"({"count": 1})", false), 401);    // guard before path types
  EXPECT_EQ(status("/api/things/x", R"({"count": 1})", true), 422);
  EXPECT_EQ(status("/api/things/1", R"({"count": "x"})", true), 422);
  EXPECT_EQ(status("/api/things/1", R"({"count": 3})", true), 200);
}

TEST(BodyLimit, LargerBodiesGet413) {
  App app;
  RouteOptions options;
  // The limit is in bytes and inclusive: the ten-byte body passes and the eleven-byte one is
  // refused.
  options.body_limit = 10;
  app.post("/small", [](Request&) { return Response::json(true); }, options);
  Request ok = make("POST", "/small", "0123456789");
  EXPECT_EQ(app.handle(ok).status, 200);
  Request big = make("POST", "/small", "0123456789A");
  EXPECT_EQ(app.handle(big).status, 413);
  // The limit can be asked for a request on its own, without running the route.
  EXPECT_EQ(app.body_limit_for(big), 10u);
}

TEST(Hooks, ResponseHookSeesErrorsAndStartStopHooksRunInOrder) {
  App app;
  // No route is registered, so the header on the answer shows that the hook also runs for a 404.
  app.on_response([](const Request& req, Response& res) {
    if (req.path.starts_with("/static/")) res.set_header("Cache-Control", "no-cache");
  });
  Request r = make("GET", "/static/missing.js");
  EXPECT_EQ(app.handle(r).header("cache-control"), "no-cache");

  // Start hooks run in the order added and stop hooks in reverse, so what was started last is
  // stopped first. The stop sequence is t3, then the throwing hook, then t1, which gives s1s2t3t1.
  std::string trace;
  app.on_start([&] { trace += "s1"; });
  app.on_start([&] { trace += "s2"; });
  app.on_stop([&] { trace += "t1"; });
  app.on_stop([&] { throw std::runtime_error("a failing stop hook does not stop the others"); });
  app.on_stop([&] { trace += "t3"; });
  app.run_start_hooks();
  ::testing::internal::CaptureStderr();
  app.run_stop_hooks();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(trace, "s1s2t3t1");
}

TEST(Websocket, FindFillsParametersAndChecksTypes) {
  App app;
  app.websocket("/api/live/{key}", [](WsSession&) -> asio::awaitable<void> { co_return; });
  app.websocket("/n/{id:int}", [](WsSession&) -> asio::awaitable<void> { co_return; });
  Request r = make("GET", "/api/live/abc");
  // A successful find also writes the parameters into the request, so the assertion has to hold
  // before key is read.
  ASSERT_NE(app.find_websocket(r), nullptr);
  EXPECT_EQ(r.param("key"), "abc");
  Request none = make("GET", "/api/live");
  EXPECT_EQ(app.find_websocket(none), nullptr);
  // A parameter of the wrong type gives no match at all, just like an unknown path, where an HTTP
  // route would answer 422.
  Request typed = make("GET", "/n/x");
  EXPECT_EQ(app.find_websocket(typed), nullptr);
}

TEST(Layers, WrapTheWholeDispatchOutermostFirstAndMayAnswerThemselves) {
  App app;
  app.get("/ok", [](Request&) { return Response::json({{"ok", true}}); });
  app.get("/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  std::string order;
  // The layer added first is the outermost. It may return without calling next, which skips
  // everything inside it, or change the response once next has returned.
  app.wrap([&order](Request& r, const Next& next) {
    order += "outer ";
    if (r.peer == "blocked") return Response::json({{"detail", "no"}}, 403);
    Response res = next(r);
    res.set_header("X-Layer", "outer");
    return res;
  });
  app.wrap([&order](Request& r, const Next& next) {
    order += "inner ";
    return next(r);
  });
  // Hooks run inside the layers, so hook is recorded after both layer names. A request refused by
  // the outer layer does not reach them, as the trace of the blocked request shows.
  app.on_response([&order](const Request&, Response&) { order += "hook "; });
  app.on_failure([](const Request&) { return Response::json({{"detail", "kept"}}, 500); });

  Request ok = make("GET", "/ok");
  EXPECT_EQ(app.handle(ok).header("X-Layer"), "outer");
  EXPECT_EQ(order, "outer inner hook ");

  // The trace keeps growing across requests, so it is emptied before the next one is compared.
  order.clear();
  Request blocked = make("GET", "/ok");
  blocked.peer = "blocked";
  const Response refused = app.handle(blocked);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(order, "outer ");  // neither the route nor the inner layer ran

  // The failure handler answers unexpected failures; layers still see its answer.
  Request boom = make("GET", "/boom");
  const Response failed = app.handle(boom);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Json::parse(failed.body)["detail"], "kept");
  // The failure was turned into a response inside the layers, so the outer layer got a normal
  // return from next and could add its header.
  EXPECT_EQ(failed.header("X-Layer"), "outer");

  // The server's own refusals pass through the layers too.
  EXPECT_EQ(app.error_response(make("GET", "/x"), Refusal(413)).header("X-Layer"), "outer");
}

TEST(Layers, AThrowingLayerOrFailureHandlerIsTheGeneric500) {
  App app;
  app.get("/boom", [](Request&) -> Response { throw std::runtime_error("boom"); });
  // When the failure handler itself throws, its error is not handed back to it; the plain-text 500
  // is used instead.
  app.on_failure([](const Request&) -> Response { throw std::logic_error("handler"); });
  Request boom = make("GET", "/boom");
  EXPECT_EQ(app.handle(boom).status, 500);
  EXPECT_EQ(app.handle(boom).header("Content-Type"), "text/plain; charset=utf-8");
  // Added after two requests have been handled, so layers may still be registered then. This one
  // throws without calling next, so the 500 now comes from the layer and not from the route.
  app.wrap([](Request&, const Next&) -> Response { throw std::runtime_error("layer"); });
  EXPECT_EQ(app.handle(boom).status, 500);
}

}  // namespace
}  // namespace fragtide::web
