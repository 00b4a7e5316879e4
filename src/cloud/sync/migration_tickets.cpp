/*
 * Stores each ticket under its random text, bound to a session key, a profile and an expiry time.
 * A lookup leaves the ticket in place, so it can be found again until it expires or is removed.
 */
#include "cloud/sync/migration_tickets.hpp"

#include "common/crypto.hpp"

namespace fragtide::cloud {

std::string MigrationTickets::issue(const std::string& key, std::int64_t user_id, std::int64_t source_id,
                                    const std::string& fingerprint, Clock::time_point now) {
  std::string text = crypto::b64url(crypto::random_bytes(32));
  std::lock_guard lock(mutex_);
  std::erase_if(tickets_, [&](const auto& entry) { return entry.second.expires <= now; });
  tickets_[text] = MigrationTicket{now + kLifetime, key, user_id, source_id, fingerprint};
  return text;
}

std::optional<MigrationTicket> MigrationTickets::find(const std::string& ticket, const std::string& key,
                                                      std::int64_t user_id, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = tickets_.find(ticket);
  // Unknown, expired and foreign tickets give the same empty result. A ticket issued at second 0
  // is already expired at second 300.
  if (it == tickets_.end() || it->second.expires <= now || it->second.key != key ||
      it->second.user_id != user_id)
    return std::nullopt;
  return it->second;
}

void MigrationTickets::remove(const std::string& ticket) {
  std::lock_guard lock(mutex_);
  tickets_.erase(ticket);
}

}  // namespace fragtide::cloud
