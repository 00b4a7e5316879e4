#pragma once
// The cloud session records on disk: one sealed file per local login session, named by the
// session key (the SHA-256 hex digest of the session token, so the token itself never names a
// file). Each file holds exactly the user-bound protection's blob of the value's JSON text; there
// is no plaintext form and no fallback.
//
// Owned by the cloud client. Every save, load and delete holds the vault's re-entrant lock; files
// are replaced atomically, so any other reader sees the old file or the new one.
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "platform/data_protection.hpp"

namespace fragtide::cloud {

// Every vault failure asks the user to log in again; answered as 401 with the message as it is.
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kVaultBadKey = "保存先の識別子が無効です";
inline constexpr std::string_view kVaultMissing = "クラウドの認証情報がありません。再ログインしてください";
inline constexpr std::string_view kVaultUnavailable = "認証情報の安全な保存にはWindows DPAPIが必要です";
inline constexpr std::string_view kVaultRefused =
    "認証情報をWindowsで保護・復元できませんでした。再ログインしてください";
inline constexpr std::string_view kVaultUnreadable = "認証情報を復元できません。再ログインしてください";

class TokenVault {
 public:
  // Touches nothing on disk. Without `protection`, the current user's own (its key in the user's
  // data folder).
  explicit TokenVault(std::filesystem::path directory,
                      std::shared_ptr<const platform::DataProtection> protection = nullptr);

  // The file for key ("<key>.dpapi"); VaultError(kVaultBadKey) unless key is 64 lower-case hex
  // digits.
  std::filesystem::path path(std::string_view key) const;
  // Stores value under key, replacing any earlier one; the folder is made when missing.
  void save(std::string_view key, const Json& value);
  Json load(std::string_view key);
  // Removing a key without a file is not an error. An invalid key raises VaultError; a file that
  // is there and cannot be removed raises std::filesystem::filesystem_error, so that the caller
  // knows the tokens are still on disk.
  void remove(std::string_view key);
  // Removes every stored record whose key is not in `keep`, and every temporary file an
  // interrupted save left behind; files whose names are not the vault's own stay. Tries them all,
  // then raises the first removal failure (std::filesystem::filesystem_error).
  void keep_only(const std::set<std::string>& keep);

  const std::filesystem::path& directory() const { return directory_; }

 private:
  const platform::DataProtection& protection();

  std::filesystem::path directory_;
  std::shared_ptr<const platform::DataProtection> protection_;
  std::recursive_mutex lock_;
};

}  // namespace fragtide::cloud
