/*
 * Runs receive_returns on its own thread and drives it from the test: requests go in through the
 * bridge, and the effects show in the fake window's scripts and raise count. Tests set
 * script_answer before start(), while no loop thread exists. Effects are polled for with
 * eventually(), and setting the stop flag and then joining ends the loop.
 */
#include "desktop/return_loop.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fake_window.hpp"

namespace fragtide::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeWindow;

constexpr const char* kReplace = "location.replace('/login?email_confirmation=returned')";

// The condition is tested before the clock, so it runs at least once even with a zero limit.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 3s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct ReturnLoop : ::testing::Test {
  void start() {
    loop = std::thread([this] { receive_returns(window, bridge, stopped); });
    ASSERT_TRUE(eventually([this] { return bridge.available(); }));
  }
  void stop() {
    stopped = true;
    const auto begun = std::chrono::steady_clock::now();
    loop.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s) << "the loop looks at the stop flag every 0.25 s";
  }
  // A failed ASSERT can leave the test with the loop still running. The loop holds references to
  // the members, and destroying a joinable std::thread would terminate the process.
  ~ReturnLoop() override {
    stopped = true;
    if (loop.joinable()) loop.join();
  }
  void on_page(std::string path) {
    window.script_answer = [path](const std::string& script) {
      return script == "location.pathname" ? Json(path) : Json(nullptr);
    };
  }

  FakeWindow window;
  platform::WindowBridge bridge;
  std::atomic<bool> stopped{false};
  std::thread loop;
};

TEST_F(ReturnLoop, DashboardIsRestoredWithoutAPageChange) {
  on_page("/dashboard");
  start();
  bridge.request_return();
  ASSERT_TRUE(eventually([&] { return window.raised == 1; }));
  EXPECT_EQ(window.scripts(), std::vector<std::string>{"location.pathname"});
  stop();
  EXPECT_FALSE(bridge.available());
}

TEST_F(ReturnLoop, LoginPageIsMarkedAsReturnedBeforeTheWindowComesForward) {
  std::vector<std::string> order;
  window.script_answer = [&](const std::string& script) {
    // This runs on the loop thread; order is read only after stop() has joined it, so it needs no
    // lock. A script sent after the raise would carry the suffix and fail the comparison.
    order.push_back(script + (window.raised ? " after raise" : ""));
    return script == "location.pathname" ? Json("/login") : Json(nullptr);
  };
  start();
  bridge.request_return();
  ASSERT_TRUE(eventually([&] { return window.raised == 1; }));
  stop();
  EXPECT_EQ(order, (std::vector<std::string>{"location.pathname", kReplace}));
}

TEST_F(ReturnLoop, RequestsWithinOneWaitBringTheWindowForwardOnce) {
  on_page("/dashboard");
  // Both requests are pending before the loop exists, so its first wait finds them together.
  bridge.request_return();
  bridge.request_return();
  start();
  ASSERT_TRUE(eventually([&] { return window.raised == 1; }));
  // This spans more than two waits of 0.25 s, enough for a second raise to show.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(window.raised, 1);
}

TEST_F(ReturnLoop, AFailingWindowIsSkippedAndTheLoopGoesOn) {
  std::atomic<int> calls{0};
  window.script_answer = [&](const std::string&) -> Json {
    if (++calls == 1) throw platform::WindowError("page is gone");
    return "/dashboard";
  };
  start();
  bridge.request_return();
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  EXPECT_EQ(window.raised, 0);
  bridge.request_return();
  ASSERT_TRUE(eventually([&] { return window.raised == 1; }));
  EXPECT_TRUE(bridge.available());
}

TEST_F(ReturnLoop, ARequestWhileStoppingIsDroppedAndTheFlagsEndClear) {
  on_page("/dashboard");
  start();
  // The flag goes up before the request, so a loop that picks up the request already finds itself
  // stopped.
  stopped = true;
  bridge.request_return();
  loop.join();
  EXPECT_EQ(window.raised, 0);
  EXPECT_FALSE(bridge.available());
  EXPECT_FALSE(bridge.take_return(0ms)) << "no request survives the loop";
}

}  // namespace
}  // namespace fragtide::desktop
