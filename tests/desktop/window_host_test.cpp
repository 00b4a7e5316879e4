// The GTK window host on a real display (Xvfb): a window over a small local page, driven from the
// host's background function as the desktop programs drive it, and closed through the X server as
// a window manager would close it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "desktop/gtk_window_host.hpp"
#include "support/temp_dir.hpp"
#include "web/app.hpp"
#include "web/server.hpp"
#include "x_display.hpp"

namespace fragtide {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A page server of its own origin (127.0.0.1:<port>).
class PageServer {
 public:
  PageServer() : app_("pages") {
    app_.get("/page", [](web::Request&) {
      return web::Response::html("<!doctype html><html><body style='background:#203040'><h1>page</h1></body></html>");
    });
    web::ServerOptions options;
    options.port = 0;
    options.thread_name = "test-pages";
    server_ = std::make_unique<web::Server>(app_, options);
    port_ = server_->start();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  web::App app_;
  std::unique_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
};

// Answers "echo" with what it got and "wait" after half a second; records where it ran.
class RecordingApi : public platform::ScriptInterface {
 public:
  std::vector<std::string> operations() const override { return {"echo", "wait"}; }
  Json call(const std::string& operation, const Json& argument) override {
    calls++;
    thread = std::this_thread::get_id();
    if (operation == "wait") std::this_thread::sleep_for(500ms);
    return Json{{"op", operation}, {"arg", argument}};
  }
  std::atomic<int> calls{0};
  std::thread::id thread;
};

// Waits up to `limit` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Polls a page expression until it is not null.
Json poll(platform::Window& window, const std::string& expression, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Json value = window.evaluate(expression);
    if (!value.is_null() || std::chrono::steady_clock::now() > deadline) return value;
    std::this_thread::sleep_for(20ms);
  }
}

// Runs the checks, then closes the window whatever happened, so the loop always ends.
void then_close(const std::string& title, const std::function<void()>& checks) {
  try {
    checks();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "background checks threw: " << e.what();
  }
  testing::XDisplay x;
  if (auto id = x.wait_for_window(title, 5s)) x.request_close(*id);
}

TEST(GtkWindowHost, PageScriptsEvaluateAndCallTheScriptInterfaceOfTheirOwnOriginOnly) {
  PageServer pages;
  PageServer other;  // another port: another origin
  auto host = desktop::gtk_window_host();
  auto api = std::make_shared<RecordingApi>();
  platform::WindowOptions options;
  options.title = "host round trip";
  options.url = pages.url("/page");
  options.width = 640;
  options.height = 480;
  options.script_interface = api;
  auto window = host->create_window(options);
  std::atomic<int> before_show{0};
  std::atomic<int> loads{0};
  window->on_before_show([&] { before_show++; });
  window->on_loaded([&] { loads++; });
  const auto loop_thread = std::this_thread::get_id();

  platform::HostStart start;
  start.background = [&] {
    then_close(options.title, [&] {
      ASSERT_TRUE(eventually([&] { return loads > 0; }));
      EXPECT_EQ(window->current_url(), pages.url("/page"));
      EXPECT_EQ(window->evaluate("1 + 1"), 2);
      EXPECT_EQ(window->evaluate("({a: [1, 'ä'], b: null})"), Json::parse(R"({"a":[1,"ä"],"b":null})"));
      EXPECT_TRUE(window->evaluate("undefined").is_null());
      try {
        window->evaluate("throw new Error('boom')");
        ADD_FAILURE() << "a throwing script must fail";
      } catch (const platform::WindowError& e) {
        EXPECT_NE(std::string(e.what()).find("boom"), std::string::npos) << e.what();
      }
      // A page that does not answer within the limit.
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_THROW(window->evaluate("const t = Date.now(); while (Date.now() - t < 1500) {}", 200ms),
                   platform::WindowError);
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 1000ms);
      // The busy page is free again once it answers within the limit.
      bool free_again = false;
      for (const auto until = std::chrono::steady_clock::now() + 5s; !free_again && std::chrono::steady_clock::now() < until;) {
        try {
          free_again = window->evaluate("0", 300ms) == 0;
        } catch (const platform::WindowError&) {
        }
      }
      ASSERT_TRUE(free_again);

      // window.fragtide.<op>(arg) resolves with the operation's JSON, computed off the loop.
      window->evaluate("window.fragtide.echo({x: 1, s: 'ä'}).then(r => window.__echo = r); 0");
      const Json echoed = poll(*window, "window.__echo ?? null");
      EXPECT_EQ(echoed.value("op", ""), "echo");
      EXPECT_EQ(echoed.value("arg", Json()), Json::parse(R"({"s":"ä","x":1})")) << echoed;
      EXPECT_NE(api->thread, loop_thread);
      // A blocking operation leaves the window answering meanwhile.
      window->evaluate("window.fragtide.wait().then(r => window.__waited = r); 0");
      const auto asked = std::chrono::steady_clock::now();
      EXPECT_EQ(window->evaluate("2 + 2"), 4);
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 400ms);
      EXPECT_EQ(poll(*window, "window.__waited ?? null")["op"], "wait");
      // An operation the interface does not offer is refused.
      window->evaluate(
          "window.webkit.messageHandlers.fragtide.postMessage({op: 'format_disk', arg: 1})"
          ".then(() => window.__unknown = 'resolved', () => window.__unknown = 'rejected'); 0");
      EXPECT_EQ(poll(*window, "window.__unknown ?? null"), "rejected");
      const int calls = api->calls;

      // A page of another origin gets no interface, and a hand-made call from it is refused.
      window->evaluate("location.href = " + Json(other.url("/page")).dump() + "; 0");
      ASSERT_TRUE(eventually([&] { return loads >= 2; }));
      EXPECT_EQ(window->current_url(), other.url("/page"));
      EXPECT_EQ(window->evaluate("typeof window.fragtide"), "undefined");
      window->evaluate(
          "window.webkit.messageHandlers.fragtide.postMessage({op: 'echo', arg: 1})"
          ".then(() => window.__foreign = 'resolved', () => window.__foreign = 'rejected'); 0");
      EXPECT_EQ(poll(*window, "window.__foreign ?? null"), "rejected");
      EXPECT_EQ(api->calls, calls);
      window->restore_and_show();
    });
  };
  host->start(start);  // returns once the window has closed

  EXPECT_EQ(before_show, 1);
  EXPECT_FALSE(window->is_open());
  EXPECT_THROW(window->evaluate("1"), platform::WindowError);
  EXPECT_THROW(window->current_url(), platform::WindowError);
}

TEST(GtkWindowHost, SaveDialogAnswersCancelAndTheChosenFile) {
  PageServer pages;
  testing::TempDir folder;
  auto host = desktop::gtk_window_host();
  platform::WindowOptions options;
  options.title = "host save dialog";
  options.url = pages.url("/page");
  options.width = 900;
  options.height = 700;
  auto window = host->create_window(options);
  const platform::SaveDialog dialog{"MIRVO-STREAM-gifts.png", "PNG画像 (*.png)", "*.png"};
  std::optional<std::filesystem::path> cancelled = std::filesystem::path("not asked");
  std::optional<std::filesystem::path> chosen;

  platform::HostStart start;
  start.texts = Json{{"save_as", "名前を付けて保存"}};
  start.background = [&] {
    then_close(options.title, [&] {
      testing::XDisplay x;
      // Opens the dialog, answers it with `keys`; a dialog still open after that is cancelled,
      // so that a failing answer ends the test instead of hanging it.
      const auto ask = [&](const std::function<void()>& keys) {
        auto answer = std::async(std::launch::async, [&] { return window->save_file(dialog); });
        if (auto box = x.wait_for_window("名前を付けて保存", 10s)) {
          // Mapped is not yet ready for keys: GTK puts the focus into the name field after it
          // has drawn the dialog, which takes a while on a busy machine.
          std::this_thread::sleep_for(1s);
          x.focus(*box);
          keys();
        }
        for (int i = 0; i < 100 && answer.wait_for(100ms) != std::future_status::ready; ++i) {
          if (i < 30) continue;
          if (auto box = x.wait_for_window("名前を付けて保存", 0ms)) {
            x.focus(*box);
            x.key("Escape");
          }
        }
        return answer.get();
      };
      cancelled = ask([&] { x.key("Escape"); });
      // The dialog opens in the working folder with the name field focused: the suggested name
      // is erased and another typed.
      chosen = ask([&] {
        ASSERT_EQ(std::system("xdotool key End key --repeat 40 --delay 2 BackSpace type --delay 5 gallery.png"), 0);
        std::this_thread::sleep_for(200ms);
        x.key("Return");
      });
    });
  };
  const fs::path before = fs::current_path();
  fs::current_path(folder.path());
  host->start(start);
  fs::current_path(before);

  EXPECT_EQ(cancelled, std::nullopt);
  EXPECT_EQ(chosen, folder.path() / "gallery.png");
}

TEST(GtkWindowHost, SaveDialogOnTheLoopThreadAndOperationsAfterTheLoopFail) {
  PageServer pages;
  auto host = desktop::gtk_window_host();
  platform::WindowOptions options;
  options.title = "host loop thread";
  options.url = pages.url("/page");
  auto window = host->create_window(options);
  bool refused_on_loop = false;
  window->on_before_show([&] {
    try {
      window->save_file({});
    } catch (const platform::WindowError&) {
      refused_on_loop = true;
    }
  });
  platform::HostStart start;
  start.background = [&] { then_close(options.title, [] {}); };
  host->start(start);
  EXPECT_TRUE(refused_on_loop);
  EXPECT_THROW(window->save_file({}), platform::WindowError);
  EXPECT_THROW(window->restore_and_show(), platform::WindowError);
}

}  // namespace
}  // namespace fragtide
