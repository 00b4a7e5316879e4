#pragma once
// A GiftCatalog over a temporary folder whose TikTok is an in-process HTTPS peer: the gift list
// at its own address, pictures under the CDN host name p16-webcast.tiktokcdn.com reached through
// a connection override. Time is a manual clock; picture pacing sleeps move it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/gift_catalog.hpp"
#include "fakes/fake_https.hpp"
#include "receivers/live_client.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::catalog {

inline constexpr const char* kCdnHost = "p16-webcast.tiktokcdn.com";
inline constexpr const char* kListPath = "/webcast/gift/list/";

inline std::string cdn_url(const std::string& path) { return std::string("https://") + kCdnHost + path; }

// A gift-list entry whose picture is cdn_url(picture_path).
inline Json gift_entry(int id, const std::string& name, const std::string& picture_path, int type = 1) {
  return Json{{"id", id},
              {"name", name},
              {"diamond_count", id % 100},
              {"type", type},
              {"image", {{"url_list", {cdn_url(picture_path)}}}}};
}

class CatalogTest : public ::testing::Test {
 protected:
  GiftCatalogOptions options() {
    GiftCatalogOptions o;
    o.directory = dir_.path() / "tiktok_catalog";
    o.clock = &clock_;
    webcast::WebcastSettings settings;
    settings.webcast_base = peer_.base_url();
    settings.ca_file = peer_.ca_file().string();
    settings.http_timeout = std::chrono::seconds(5);
    o.client_factory = [settings] { return webcast::make_gift_list_client(settings, receivers::kLiveClientVersion); };
    o.image_fetch.pacer = &pacer_;
    o.image_fetch.ca_file = peer_.ca_file().string();
    o.image_fetch.connect_to = {peer_.connect_to(kCdnHost)};
    o.image_fetch.read_timeout = std::chrono::seconds(5);
    o.image_fetch.overall_timeout = std::chrono::milliseconds(1500);
    return o;
  }

  // The gift list answers {"data": {"gifts": gifts}}.
  void serve_list(const Json& gifts, std::chrono::milliseconds delay = {}) {
    peer_.answer(kListPath, fakes::HttpsAnswer{200, {{"Content-Type", "application/json"}},
                                               Json{{"data", {{"gifts", gifts}}}, {"status_code", 0}}.dump(), delay, {}});
  }
  void serve_picture(const std::string& path, const std::string& bytes, const std::string& type = "image/png") {
    peer_.answer(path, fakes::HttpsAnswer{200, {{"Content-Type", type}}, bytes, {}, {}});
  }

  std::unique_ptr<GiftCatalog> open(GiftCatalogOptions o) { return std::make_unique<GiftCatalog>(std::move(o)); }
  std::unique_ptr<GiftCatalog> open() { return open(options()); }

  // Sets a file's modification time to `age` seconds before the manual clock's now.
  void age_file(const std::filesystem::path& path, double age) {
    const double when = clock_.wall_seconds() - age;
    const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(when)));
    std::error_code ec;
    std::filesystem::last_write_time(
        path, std::chrono::file_clock::from_sys(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at)), ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  std::vector<double> pacing_sleeps() {
    std::lock_guard lock(sleeps_mutex_);
    return sleeps_;
  }

  testing::TempDir dir_;
  fakes::FakeHttps peer_{{kCdnHost}};
  testing::ManualClock clock_;
  std::mutex sleeps_mutex_;
  std::vector<double> sleeps_;
  FetchPacer pacer_{clock_, 0.25, [this](double seconds) {
                      {
                        std::lock_guard lock(sleeps_mutex_);
                        sleeps_.push_back(seconds);
                      }
                      clock_.advance(seconds);
                    }};
};

// Polls `done` until it holds or `limit` passes; for work that finishes on another thread.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace fragtide::catalog
