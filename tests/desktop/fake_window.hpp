#pragma once
// A window without a display for the desktop tests: it answers scripts from a small table,
// records what was asked of it, and lets the test fire its load and show handlers.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_host.hpp"

namespace fragtide::desktop::testing {

class FakeWindow : public platform::Window {
 public:
  // What the page answers to a script; throwing stands for a closed window or a failing script.
  std::function<Json(const std::string&)> script_answer = [](const std::string&) { return Json(nullptr); };
  // What the save dialog answers; runs on the caller's thread, so it may block.
  std::function<std::optional<std::filesystem::path>(const platform::SaveDialog&)> dialog_answer =
      [](const platform::SaveDialog&) { return std::nullopt; };

  void on_before_show(std::function<void()> handler) override {
    std::lock_guard guard(mutex_);
    before_show_.push_back(std::move(handler));
  }
  void on_loaded(std::function<void()> handler) override {
    std::lock_guard guard(mutex_);
    loaded_.push_back(std::move(handler));
  }
  Json evaluate(const std::string& script, std::chrono::milliseconds) override {
    {
      std::lock_guard guard(mutex_);
      scripts_.push_back(script);
    }
    return script_answer(script);
  }
  void restore_and_show() override { ++raised; }
  std::string current_url() override {
    std::lock_guard guard(mutex_);
    return url_;
  }
  std::optional<std::filesystem::path> save_file(const platform::SaveDialog& dialog) override {
    ++dialogs;
    {
      std::lock_guard guard(mutex_);
      last_dialog_ = dialog;
    }
    return dialog_answer(dialog);
  }
  void set_icon(const std::filesystem::path& file, int size) override {
    std::lock_guard guard(mutex_);
    icon_ = file;
    icon_size_ = size;
  }
  bool is_open() const override { return true; }

  void set_url(std::string url) {
    std::lock_guard guard(mutex_);
    url_ = std::move(url);
  }
  void fire_before_show() { for (auto& h : copy(before_show_)) h(); }
  void fire_loaded() { for (auto& h : copy(loaded_)) h(); }
  std::vector<std::string> scripts() const {
    std::lock_guard guard(mutex_);
    return scripts_;
  }
  platform::SaveDialog last_dialog() const {
    std::lock_guard guard(mutex_);
    return last_dialog_;
  }
  std::filesystem::path icon() const {
    std::lock_guard guard(mutex_);
    return icon_;
  }

  std::atomic<int> raised{0};
  std::atomic<int> dialogs{0};

 private:
  std::vector<std::function<void()>> copy(const std::vector<std::function<void()>>& handlers) const {
    std::lock_guard guard(mutex_);
    return handlers;
  }

  mutable std::mutex mutex_;
  std::string url_ = "about:blank";
  std::vector<std::function<void()>> before_show_, loaded_;
  std::vector<std::string> scripts_;
  platform::SaveDialog last_dialog_;
  std::filesystem::path icon_;
  int icon_size_ = 0;
};

}  // namespace fragtide::desktop::testing
