// The in-process cloud as a program of its own, for the browser tests: serves the fake over HTTPS
// on a free loopback port, prints one JSON line (port, connect_to entry, CA file, address, key)
// and runs until SIGTERM or SIGINT. Two test-only paths let a test add a user and confirm a
// signed-up address, which the real cloud does through its own e-mail.
#include <csignal>
#include <iostream>

#include "common/json.hpp"
#include "fakes/fake_cloud.hpp"

using fragtide::Json;
using fragtide::fakes::FakeCloud;
using fragtide::fakes::HttpsAnswer;
using fragtide::fakes::HttpsRequest;

namespace {

HttpsAnswer control(const HttpsRequest& r, FakeCloud& cloud, bool add) {
  const auto body = fragtide::parse_json(r.body);
  if (!body || !body->is_object() || !(*body)["email"].is_string()) return {400, {}, R"({"error":"email"})"};
  const std::string email = (*body)["email"].get<std::string>();
  if (!add) {
    cloud.confirm(email);
    return {200, {{"Content-Type", "application/json"}}, "{}"};
  }
  const std::string id = cloud.add_user(email, fragtide::member(*body, "password").is_string() ? (*body)["password"].get<std::string>() : "",
                                        fragtide::truthy(fragtide::member(*body, "confirmed")),
                                        fragtide::member(*body, "display_name").is_string()
                                            ? (*body)["display_name"].get<std::string>()
                                            : "");
  return {200, {{"Content-Type", "application/json"}}, Json{{"id", id}}.dump()};
}

}  // namespace

int main() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the server's threads start, so that only sigwait below receives them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeCloud cloud;
  using Make = std::function<HttpsAnswer(const HttpsRequest&)>;
  cloud.https().answer("/test/users", Make([&cloud](const HttpsRequest& r) { return control(r, cloud, true); }));
  cloud.https().answer("/test/confirm", Make([&cloud](const HttpsRequest& r) { return control(r, cloud, false); }));
  std::cout << Json{{"port", cloud.https().port()},
                    {"connect_to", cloud.connect_to()},
                    {"ca_file", cloud.ca_file().string()},
                    {"url", cloud.url()},
                    {"host", FakeCloud::kHost},
                    {"key", FakeCloud::kKey}}
                   .dump()
            << std::endl;
  int received = 0;
  sigwait(&stop, &received);
  return 0;
}
