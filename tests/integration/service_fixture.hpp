#pragma once
// Starts a real stream service in-process on 127.0.0.1, port 0, with a fresh temporary data
// folder, and speaks real HTTP to it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "stream/stream_service.hpp"
#include "support/test_client.hpp"
#include "web/server.hpp"

namespace fragtide::testing {

class TempFolder {
 public:
  TempFolder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("fragtide-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ServiceFixture : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { stop(); }

  // Lets a test adjust the service before it starts (fake peers, short backoffs).
  virtual void configure(service::ServiceOptions&) {}

  void start() {
    service::ServiceOptions options;
    const auto data = data_.path().string();
    options.env = [data](const std::string& name) -> std::optional<std::string> {
      if (name == "FRAGTIDE_DATA_DIR") return data;
      // No test reaches TikTok unless it configures a fake peer.
      if (name == "FRAGTIDE_TIKTOK_WEB_URL" || name == "FRAGTIDE_TIKTOK_WEBCAST_URL" || name == "FRAGTIDE_SIGN_API_URL") {
        return "https://127.0.0.1:9";
      }
      return std::nullopt;
    };
    // No test talks to a relay on the real port unless it configures one.
    options.tikfinity.url = "ws://127.0.0.1:9/";
    configure(options);
    service_ = std::make_unique<service::StreamService>(options);
    web::ServerOptions server_options;
    server_options.port = 0;
    server_options.workers = workers_;
    server_ = std::make_unique<web::Server>(service_->app(), server_options);
    port_ = server_->start();
  }
  void stop() {
    if (server_) server_->stop();
    server_.reset();
    service_.reset();
  }

  TestClient client() const { return TestClient(port_); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Registers a creator and returns a client holding its session cookie.
  TestClient signed_in(const std::string& email = "creator@example.com",
                       const std::string& name = "Creator") {
    TestClient c = client();
    auto r = c.post("/api/auth/register",
                    Json{{"email", email}, {"password", "password123"}, {"name", name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return c;
  }

  TempFolder data_;
  std::size_t workers_ = 4;  // request threads of the server
  std::unique_ptr<service::StreamService> service_;
  std::unique_ptr<web::Server> server_;
  std::uint16_t port_ = 0;
};

}  // namespace fragtide::testing
