#include "platform/data_protection.hpp"

// <windows.h> first: the others rely on its definitions.
#include <windows.h>
// clang-format off
#include <wincrypt.h>
#include <dpapi.h>
// clang-format on

#include "platform/windows/wide.hpp"

namespace fragtide::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = DataProtectionError::Kind;

// Never show a prompt: the service has no one to ask.
constexpr DWORD kFlags = CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB input(std::span<const std::uint8_t> bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

Bytes take(DATA_BLOB& out) {
  Bytes bytes(out.pbData, out.pbData + out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

// The Data Protection API of the signed-in user: the blob is exactly what CryptProtectData
// gives, bound to this user on this machine (never the machine-wide form).
class UserDpapi final : public DataProtection {
 public:
  Bytes protect(std::span<const std::uint8_t> data, std::string_view description) const override {
    if (data.size() > 0x7fffffff) throw DataProtectionError(Kind::refused, "the data is too large");
    const std::wstring label = windows::widen(description);
    DATA_BLOB in = input(data);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, label.c_str(), nullptr, nullptr, nullptr, kFlags, &out))
      throw DataProtectionError(Kind::refused, "CryptProtectData: " + windows::error_text(GetLastError()));
    return take(out);
  }

  Bytes unprotect(std::span<const std::uint8_t> blob) const override {
    if (blob.size() > 0x7fffffff) throw DataProtectionError(Kind::refused, "the blob is too large");
    DATA_BLOB in = input(blob);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, kFlags, &out))
      throw DataProtectionError(Kind::refused, "CryptUnprotectData: " + windows::error_text(GetLastError()));
    return take(out);
  }
};

}  // namespace

std::filesystem::path default_key_file(const EnvLookup&) { return {}; }

std::shared_ptr<const DataProtection> user_data_protection(std::filesystem::path) {
  return std::make_shared<UserDpapi>();
}

}  // namespace fragtide::platform
