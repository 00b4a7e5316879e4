#include "cloud/token_vault.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "platform/files.hpp"
#include "common/json.hpp"

namespace fragtide::cloud {
namespace {

// The label kept inside every blob (a label, not a secret).
constexpr std::string_view kDescription = "MIRVO STREAM session";
// A record's file name is its key and this suffix.
constexpr std::string_view kSuffix = ".dpapi";
// A session record is a few kilobytes; anything far larger is not one of ours.
constexpr std::uintmax_t kMaxRecordBytes = 1u << 20;

[[noreturn]] void vault_error(std::string_view message) { throw VaultError(std::string(message)); }

bool valid_key(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

[[noreturn]] void protection_failed(const platform::DataProtectionError& e) {
  vault_error(e.kind() == platform::DataProtectionError::Kind::unavailable ? kVaultUnavailable
                                                                           : kVaultRefused);
}

}  // namespace

TokenVault::TokenVault(std::filesystem::path directory,
                       std::shared_ptr<const platform::DataProtection> protection)
    : directory_(std::move(directory)), protection_(std::move(protection)) {}

const platform::DataProtection& TokenVault::protection() {
  // The user's own protection is found on first use, so that making a vault touches nothing.
  if (!protection_)
    protection_ = platform::user_data_protection(platform::default_key_file(process_environment()));
  return *protection_;
}

std::filesystem::path TokenVault::path(std::string_view key) const {
  if (!valid_key(key)) vault_error(kVaultBadKey);
  return directory_ / (std::string(key) + std::string(kSuffix));
}

void TokenVault::save(std::string_view key, const Json& value) {
  std::lock_guard guard(lock_);
  // ASCII escapes for every non-ASCII character, as the records have always been written.
  const std::string text = value.dump(-1, ' ', true);
  std::vector<std::uint8_t> blob;
  try {
    blob = protection().protect(crypto::bytes_of(text), kDescription);
  } catch (const platform::DataProtectionError& e) {
    protection_failed(e);
  }
  std::error_code ec;
  std::filesystem::create_directories(directory_, ec);
  const auto target = path(key);
  try {
    platform::write_file_atomically(target, std::span<const std::uint8_t>(blob),
                          std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  } catch (const std::filesystem::filesystem_error&) {
    vault_error(kVaultUnreadable);
  }
}

Json TokenVault::load(std::string_view key) {
  std::lock_guard guard(lock_);
  const auto file = path(key);
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) vault_error(kVaultMissing);
  const auto size = std::filesystem::file_size(file, ec);
  if (ec || size > kMaxRecordBytes) vault_error(kVaultUnreadable);
  std::ifstream in(file, std::ios::binary);
  std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) vault_error(kVaultUnreadable);
  std::vector<std::uint8_t> plain;
  try {
    plain = protection().unprotect(blob);
  } catch (const platform::DataProtectionError& e) {
    protection_failed(e);
  }
  auto value = parse_json(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!value) vault_error(kVaultUnreadable);
  return std::move(*value);
}

void TokenVault::remove(std::string_view key) {
  std::lock_guard guard(lock_);
  const auto file = path(key);
  std::error_code ec;
  std::filesystem::remove(file, ec);  // a missing file is no error
  if (ec) throw std::filesystem::filesystem_error("cannot remove a stored session", file, ec);
}

void TokenVault::keep_only(const std::set<std::string>& keep) {
  std::lock_guard guard(lock_);
  // Saves hold the same lock and finish their rename under it, so no temporary file seen here is
  // still being written.
  std::vector<std::filesystem::path> doomed;
  std::error_code ec;
  std::filesystem::directory_iterator entries(directory_, ec);
  // A vault that was never written has no folder: nothing to forget then.
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) throw std::filesystem::filesystem_error("cannot list the stored sessions", directory_, ec);
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 64 || !valid_key(std::string_view(name).substr(0, 64))) continue;
    const std::string_view rest = std::string_view(name).substr(64);
    const bool record = rest == kSuffix;
    const bool temporary = rest.size() == kSuffix.size() + 1 + 16 + 4 && rest.starts_with(kSuffix) &&
                           rest[kSuffix.size()] == '.' && rest.ends_with(".tmp");
    if (temporary || (record && !keep.contains(name.substr(0, 64)))) doomed.push_back(entry.path());
  }
  std::optional<std::filesystem::filesystem_error> first;
  for (const auto& file : doomed) {
    std::filesystem::remove(file, ec);
    if (ec && !first) first.emplace("cannot remove a stored session", file, ec);
  }
  if (first) throw *first;
}

}  // namespace fragtide::cloud
