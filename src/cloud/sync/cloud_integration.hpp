#pragma once
// The cloud account joined to the local stream service: each cloud user is linked to one local
// creator profile (table cloud_links); the profile's settings document is built from the store,
// compared by fingerprint and written back in one unit of work with a backup of what it
// replaces (table cloud_backups); every local settings save marks the cloud copy pending and,
// once the profile has been reconciled, uploads it; the logout of a linked profile also ends its
// cloud session.
//
// Threads: request workers. Writes to users and cloud_links that belong together run under LOCK
// in one unit of work; compare-then-save sequences hold the cloud client's lock, which is taken
// before LOCK whenever both are held.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_client.hpp"
#include "common/errors.hpp"
#include "service/core.hpp"
#include "service/seams.hpp"

namespace fragtide::cloud {

inline constexpr std::string_view kLocalChangedMessage =
    "確認後にPCの設定が変わりました。もう一度確認してください";
inline constexpr std::string_view kLoggedOut = "ログアウトしました";
inline constexpr std::string_view kLoggedOutLocally =
    "PC側からログアウトしました。回線復旧後にクラウドのセッション失効を確認してください";

// Lower-case hex SHA-256 of the document's canonical JSON text (members sorted at every level,
// separators ", " and ": ", non-ASCII as itself). Equal fingerprints: the same settings.
std::string fingerprint(const Json& document);

// The settings document of a users row: config, rules, and the gallery (defaults overlaid with
// the stored members, cards only of current gift rules), validated. SettingsError when the
// stored settings do not fit the document.
Json document_of_row(const Json& user_row);

// Creates cloud_links and cloud_backups when missing.
void create_cloud_tables(db::Connection& c);

class CloudIntegration final : public service::CloudSync {
 public:
  CloudIntegration(const service::ServiceCore& core, std::unique_ptr<CloudClient> client);

  CloudClient& client() { return *client_; }

  // The cloud_links row of a profile, or nothing.
  std::optional<Json> link(std::int64_t user_id) const;
  // The profile's current settings document (SettingsError when it does not fit).
  Json document(std::int64_t user_id) const;
  // Adds auth_mode (and, for a linked profile, the link's e-mail and the cloud state) to a
  // private snapshot; reads the store on a connection of its own.
  void enrich(Json& state, std::int64_t user_id) const;
  // Updates dirty, error, ready or version of the link and raises the profile's revision, in one
  // unit of work under LOCK. Any other member is a programming error.
  void mark(std::int64_t user_id, const Json& fields);
  // Appends a backup row in a unit of work of its own.
  void backup(std::int64_t user_id, const Json& document);
  // Writes a settings document into the profile, in one unit of work under LOCK: refused (409,
  // nothing written) when the current local document's fingerprint is not `expected`; else a
  // backup of the current document, the settings columns, and the link ready against `version`.
  // SettingsError (nothing written) when the document does not fit.
  void apply(std::int64_t user_id, const Json& document, const std::string& version,
             const std::string& expected);

  // Removes the stored cloud tokens of every login session that has ended (expired, or logged
  // out while the removal failed) and the leftovers of interrupted saves. Run at start, before
  // serving: an expired session never presents its key again, so nothing else would remove them.
  // Raises the first removal failure (std::filesystem::filesystem_error) after trying them all.
  void forget_ended_sessions();

  // CloudSync: the hooks of the settings saves and of the logout.
  void mark_pending(db::Connection& c, std::int64_t user_id) override;
  void after_save(std::int64_t user_id, const std::string& session_key) override;
  std::optional<web::Response> logout(web::Request& request, const Json& user) override;

 private:
  // The session key whose cloud tokens upload: `saving` (the login session that saved) when it
  // is one of the profile's and the vault holds its tokens, else the profile's newest login
  // that has some; nothing when none has.
  std::optional<std::string> upload_key(std::int64_t user_id, const std::string& saving) const;
  void upload(std::int64_t user_id, const std::string& session_key);

  const service::ServiceCore& core_;
  std::unique_ptr<CloudClient> client_;
};

// The snapshot members of the cloud link, in the private form only: auth_mode and, for a linked
// profile, its e-mail and cloud state. It keeps no gift settings.
class CloudSnapshot final : public service::SnapshotExtension {
 public:
  explicit CloudSnapshot(const CloudIntegration& cloud) : cloud_(cloud) {}
  void extend(Json& snapshot, const Json& user_row, bool is_public) override;

 private:
  const CloudIntegration& cloud_;
};

// The snapshot member of a service without cloud settings: every profile signs in locally.
class LocalOnlySnapshot final : public service::SnapshotExtension {
 public:
  void extend(Json& snapshot, const Json& user_row, bool is_public) override;
};

}  // namespace fragtide::cloud
