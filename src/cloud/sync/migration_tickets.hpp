#pragma once
// Migration tickets: proof, for five minutes, that this login session checked the password of
// an old local-only profile, and of which settings it then saw. In memory only. Safe from any
// thread: each update replaces a whole entry under one mutex.
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace fragtide::cloud {

struct MigrationTicket {
  std::chrono::steady_clock::time_point expires;
  std::string key;           // the session key that asked
  std::int64_t user_id = 0;  // the cloud-linked profile that asked
  std::int64_t source_id = 0;  // the old local profile
  std::string fingerprint;   // of the old profile's document at issue
};

class MigrationTickets {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{300};

  // A new ticket text (32 random bytes, URL-safe Base64, 43 characters); drops expired tickets.
  std::string issue(const std::string& key, std::int64_t user_id, std::int64_t source_id,
                    const std::string& fingerprint, Clock::time_point now = Clock::now());
  // The ticket when it exists, has not expired and was issued to this session and profile.
  std::optional<MigrationTicket> find(const std::string& ticket, const std::string& key,
                                      std::int64_t user_id, Clock::time_point now = Clock::now());
  void remove(const std::string& ticket);

 private:
  std::mutex mutex_;
  std::map<std::string, MigrationTicket> tickets_;
};

}  // namespace fragtide::cloud
