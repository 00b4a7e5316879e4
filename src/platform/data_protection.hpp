#pragma once
// Protection of small secrets for the current user (what DPAPI gives a Windows user): sealed
// bytes that only this user can open on this machine, with a plain label kept inside. There is
// no unprotected form and no machine-wide fallback.
//
// The Linux form seals with AES-256-GCM under a per-user key: 32 random bytes created once, in a
// file of mode 0600 in the user's own data folder (never in the program's or project's folders).
// A blob taken to another user (another key) fails to open, and so does any altered or cut
// blob. Safe to call from any thread.
//
// The Windows form is the system's Data Protection API for the signed-in user (CryptProtectData
// without the machine flag, never prompting): its blobs are exactly the API's own output, and the
// key lives with the user's account, so no key file is used there.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"

namespace fragtide::platform {

class DataProtectionError : public std::runtime_error {
 public:
  enum class Kind {
    unavailable,  // the facility cannot be used at all (no user folder, an unsafe key file)
    refused,      // sealing or opening failed: another user's blob, altered or cut bytes
  };
  DataProtectionError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class DataProtection {
 public:
  virtual ~DataProtection() = default;
  // Seals data; `description` is a label stored (authenticated, not secret) inside the blob.
  virtual std::vector<std::uint8_t> protect(std::span<const std::uint8_t> data,
                                            std::string_view description) const = 0;
  // Opens a blob that protect made for this user; DataProtectionError otherwise.
  virtual std::vector<std::uint8_t> unprotect(std::span<const std::uint8_t> blob) const = 0;
};

// The key file of the current user: FRAGTIDE/protection.key under XDG_DATA_HOME (when absolute)
// or ~/.local/share. Empty on Windows.
std::filesystem::path default_key_file(const EnvLookup& env);

// This user's protection with its key in `key_file`, created on first use (parent folders 0700,
// the file 0600). A key file that another user owns, that others may read, or that does not
// hold exactly 32 bytes makes every call fail as `unavailable`. On Windows, the user's DPAPI
// protection, whatever `key_file` says.
std::shared_ptr<const DataProtection> user_data_protection(std::filesystem::path key_file);

}  // namespace fragtide::platform
