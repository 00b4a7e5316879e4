#include "platform/files.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "common/crypto.hpp"
#include "platform/windows/wide.hpp"

namespace fragtide::platform {
namespace {

namespace fs = std::filesystem;

// Callers compare with the portable conditions (std::errc), as they do on Linux.
std::error_code windows_error(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    default:
      return std::error_code(static_cast<int>(code), std::system_category());
  }
}

[[noreturn]] void fail(const std::string& step, const fs::path& path, DWORD code) {
  throw fs::filesystem_error("write_file_atomically: " + step, path, windows_error(code));
}

struct Handle {
  HANDLE value = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

// The current user's TOKEN_USER record (its security identifier inside); empty when unreadable.
std::string current_user_record() {
  Handle token;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.value)) return {};
  DWORD size = 0;
  GetTokenInformation(token.value, TokenUser, nullptr, 0, &size);
  std::string record(size, '\0');
  if (!GetTokenInformation(token.value, TokenUser, record.data(), size, &size)) return {};
  return record;
}

PSID user_sid(std::string& record) { return reinterpret_cast<TOKEN_USER*>(record.data())->User.Sid; }

// The current user's security identifier in its text form ("S-1-5-21-…").
std::wstring current_user_sid() {
  std::string record = current_user_record();
  wchar_t* text = nullptr;
  if (record.empty() || !ConvertSidToStringSidW(user_sid(record), &text)) return {};
  std::wstring sid(text);
  LocalFree(text);
  return sid;
}

// A security descriptor whose protected access list grants the current user alone everything
// (what mode 0700 or 0600 means on Linux); for a folder the entry is inherited by what it holds.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder) {
    const std::wstring sid = current_user_sid();
    if (sid.empty()) return;
    const std::wstring sddl = L"D:P(A;" + std::wstring(folder ? L"OICI" : L"") + L";FA;;;" + sid + L")";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
  }
  ~OwnerOnly() {
    if (descriptor_) LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;

  PSECURITY_DESCRIPTOR descriptor() const { return descriptor_; }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!descriptor_ || !GetSecurityDescriptorDacl(descriptor_, &present, &acl, &defaulted) || !present) return nullptr;
    return acl;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// True when the current user owns the object the handle names.
bool owned_by_current_user(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &descriptor) != ERROR_SUCCESS)
    return false;
  std::string record = current_user_record();
  const bool mine = owner && !record.empty() && EqualSid(owner, user_sid(record));
  LocalFree(descriptor);
  return mine;
}

// Gives a file or folder of the current user's the owner-only access list. Quiet on failure, as
// the Linux form's chmod is.
void tighten(HANDLE object, bool folder) {
  if (!owned_by_current_user(object)) return;
  OwnerOnly owner_only(folder);
  if (PACL acl = owner_only.dacl())
    SetSecurityInfo(object, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                    nullptr, nullptr, acl, nullptr);
}

// A rename over a file that another process holds open (a virus scanner, an indexer, a reader of
// the old copy) is refused for as long as it holds it; such holds are short.
constexpr int kReplaceAttempts = 40;
constexpr auto kReplacePause = std::chrono::milliseconds(50);

bool held_by_another(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

// A mode that lets no one but the owner in asks for the owner-only access list, set as the file is
// created (not only inherited from a private folder: the target's folder may be any folder).
bool owner_only(std::optional<fs::perms> mode) {
  return mode && (*mode & (fs::perms::group_all | fs::perms::others_all)) == fs::perms::none;
}

void write_atomically(const fs::path& target, const char* data, std::size_t size, std::optional<fs::perms> mode) {
  if (!target.has_filename()) fail("the target names no file", target, ERROR_INVALID_NAME);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  fs::path temporary = folder / target.filename();
  temporary += "." + crypto::hex(crypto::random_bytes(8)) + ".tmp";

  OwnerOnly private_file(false);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), private_file.descriptor(), FALSE};
  const bool restrict = owner_only(mode) && private_file.descriptor();
  Handle file;
  file.value = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, restrict ? &attributes : nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file.value == INVALID_HANDLE_VALUE) fail("cannot create the temporary file", temporary, GetLastError());
  // From here on every failure removes the temporary file and leaves the target as it was.
  auto give_up = [&](const std::string& step, const fs::path& path, DWORD code) {
    if (file.value != INVALID_HANDLE_VALUE) CloseHandle(file.value);
    file.value = INVALID_HANDLE_VALUE;
    DeleteFileW(temporary.c_str());
    fail(step, path, code);
  };
  while (size > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.value, data, chunk, &written, nullptr)) give_up("cannot write", temporary, GetLastError());
    data += written;
    size -= written;
  }
  // On the disk before the rename, so that a crash right after it cannot leave a short file.
  if (!FlushFileBuffers(file.value)) give_up("cannot flush", temporary, GetLastError());
  CloseHandle(file.value);
  file.value = INVALID_HANDLE_VALUE;

  DWORD code = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kReplaceAttempts; ++attempt) {
    if (MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    code = GetLastError();
    if (!held_by_another(code)) break;
    std::this_thread::sleep_for(kReplacePause);
  }
  give_up("cannot replace", target, code);
}

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view contents, std::optional<fs::perms> mode) {
  write_atomically(target, contents.data(), contents.size(), mode);
}


bool create_private_folder(const fs::path& folder) {
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  OwnerOnly owner_only(true);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), owner_only.descriptor(), FALSE};
  if (CreateDirectoryW(folder.c_str(), owner_only.descriptor() ? &attributes : nullptr)) return true;
  const DWORD code = GetLastError();
  if (code != ERROR_ALREADY_EXISTS) throw fs::filesystem_error("cannot create the folder", folder, windows_error(code));
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw fs::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
  return false;
}

void restrict_to_owner(const fs::path& path) {
  Handle object;
  object.value = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (object.value == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool folder = GetFileInformationByHandle(object.value, &info) &&
                      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  tighten(object.value, folder);
}

void make_file_private(const fs::path& file, bool create) {
  Handle object;
  object.value = CreateFileW(file.c_str(), READ_CONTROL | WRITE_DAC, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (object.value == INVALID_HANDLE_VALUE) return;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(object.value, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
    return;
  tighten(object.value, false);
}

}  // namespace fragtide::platform
