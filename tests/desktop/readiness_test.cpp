/*
 * Runs wait_until_ready against a small HTTP peer on loopback and checks how the wait ends. The
 * peer's status list scripts the answers, while the serving callback says whether the server is
 * still running. outcome() turns a normal return or a LaunchFailure into a string to compare, and
 * kQuick keeps the waits short.
 */
#include "desktop/admin_launcher/readiness.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace fragtide::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kEnded = "管理サーバーを起動できませんでした";
constexpr const char* kLate = "管理サーバーの起動がタイムアウトしました";

// A loopback listener that answers each connection with the next status of its list (the last
// one repeated), or, with an empty list, never answers at all.
class StatusPeer {
 public:
  explicit StatusPeer(std::vector<int> statuses) : statuses_(std::move(statuses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads it
    // back below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 16);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Without the thread nothing is accepted, but the kernel still completes connections into the
    // backlog, so a client waits for a reply instead of being refused.
    if (!statuses_.empty()) thread_ = std::thread([this] { serve(); });
  }
  // The shutdown makes a blocked accept fail, which ends serve() and lets join return.
  ~StatusPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/admin/auth/status"; }
  int answered() const { return answered_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[2048];
      (void)::recv(client, buffer, sizeof buffer, 0);
      // With {503, 500, 200}, requests 0, 1 and 2 get their own entry and later ones get 200. An
      // empty list never reaches this point, where size() - 1 would wrap.
      const int status = statuses_[std::min<std::size_t>(answered_, statuses_.size() - 1)];
      const std::string reply = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
      ++answered_;
      ::close(client);
    }
  }

  std::vector<int> statuses_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> answered_{0};
  std::thread thread_;
};

const ReadinessLimits kQuick{.attempts = 4, .timeout = 150ms, .pause = 5ms};

std::string outcome(const std::function<bool()>& serving, const std::string& url) {
  try {
    wait_until_ready(serving, url, kQuick);
    return "ready";
  } catch (const LaunchFailure& e) {
    return e.what();
  }
}

TEST(Readiness, ErrorStatusesWaitAndTheFirst200EndsTheWait) {
  StatusPeer peer({503, 500, 200});
  EXPECT_EQ(outcome([] { return true; }, peer.url()), "ready");
  EXPECT_EQ(peer.answered(), 3);
}

TEST(Readiness, AServerThatEndsOrNeverAnswersIsReportedInItsOwnWords) {
  StatusPeer silent({});
  StatusPeer failing({503});
  int asked = 0;
  EXPECT_EQ(outcome([] { return false; }, failing.url()), kEnded);
  EXPECT_EQ(failing.answered(), 0) << "an ended server is not asked";
  // The callback holds for two calls and turns false on the third, before the 4 attempts are used
  // up, so the result is kEnded and not kLate.
  EXPECT_EQ(outcome([&] { return ++asked < 3; }, failing.url()), kEnded);
  EXPECT_EQ(outcome([] { return true; }, failing.url()), kLate);
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome([] { return true; }, silent.url()), kLate);
  // Four timeouts of 150 ms make at least 600 ms; pauses only add to that.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 4 * 150ms) << "each attempt waits for its answer";
}

}  // namespace
}  // namespace fragtide::desktop
