/*
 * Wraps the operating-system calls that tests need in two sets of definitions, of which the
 * preprocessor keeps one: Windows or the rest. The functions share no state of their own and can
 * be called in any order; what they touch belongs to the process, such as its environment, a
 * socket's options or its open files. A refused query comes back as an ordinary value, such as a
 * mode of 0, nullopt or an AccessList with its defaults.
 */
#include "support/system.hpp"

#include "common/paths.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
// clang-format off
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
#include <dpapi.h>
// clang-format on
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace fragtide::testing {

#ifdef _WIN32

namespace {
std::wstring widen(const std::string& text) { return path_from_utf8(text).wstring(); }
}  // namespace

void set_env(const std::string& name, const std::string& value) {
  // The C library's copy, which getenv reads, is set first. The wide call then writes the system's
  // value from UTF-16 text, so there a value outside ASCII does not depend on the narrow code
  // page.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unset_env(const std::string& name) {
  // For _putenv_s an empty value means removal; the system call wants a null pointer for the same.
  _putenv_s(name.c_str(), "");
  SetEnvironmentVariableW(widen(name).c_str(), nullptr);
}

void set_receive_timeout(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  // Windows takes this option as a DWORD of milliseconds: a limit of 5 s is passed as 5000. Zero
  // would mean waiting without limit.
  const DWORD ms = static_cast<DWORD>(std::chrono::milliseconds(limit).count());
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

std::uint32_t process_id() { return GetCurrentProcessId(); }

unsigned file_mode(const std::filesystem::path&) { return 0; }

std::optional<DpapiOpened> dpapi_open(const std::vector<std::uint8_t>& blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()), const_cast<BYTE*>(blob.data())};
  DATA_BLOB out{};
  wchar_t* description = nullptr;
  // No extra entropy is passed, so a blob that was protected with some is refused.
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail where it would otherwise show a prompt that an
  // unattended test cannot answer.
  if (!CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return std::nullopt;
  DpapiOpened opened;
  // Copied by length, since the opened bytes may contain zeros. The system allocated the buffer,
  // so LocalFree must release it after the copy.
  opened.data.assign(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  if (description) {
    const std::wstring wide(description);
    opened.description.assign(wide.begin(), wide.end());  // the vault's label is ASCII
    LocalFree(description);
  }
  return opened;
}

bool file_is_open(const std::filesystem::path& path) {
  // Share mode 0 conflicts with a handle that is already open, whichever process holds it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
    return false;
  }
  // Other failures, such as a missing file, count as not open.
  return GetLastError() == ERROR_SHARING_VIOLATION;
}

AccessList access_list(const std::filesystem::path& path) {
  AccessList found;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // `dacl` points into `descriptor`, so the descriptor is freed only after the entries have been
  // walked.
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return found;
  wchar_t* sddl = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &sddl, nullptr)) {
    const std::wstring wide(sddl);
    found.description.assign(wide.begin(), wide.end());  // SDDL is ASCII
    LocalFree(sddl);
  }
  HANDLE token = nullptr;
  // Receives a TOKEN_USER and, behind it, the SID it points to. `me` below points into this
  // buffer, which therefore has to outlive the loop.
  std::string user(256, '\0');
  DWORD size = 0;
  bool have_user = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                   GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  if (token) CloseHandle(token);
  // A null list, which grants everyone access, and an empty one, which grants nobody, both leave
  // the flag false.
  if (have_user && dacl && dacl->AceCount > 0) {
    const PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system);
    // Holds until an entry disproves it: with entries for the user, the system and then Everyone,
    // the first two pass and the third sets false and ends the loop.
    found.only_user_and_system = true;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
        found.only_user_and_system = false;
        break;
      }
      const PSID who = reinterpret_cast<PSID>(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
      if (!EqualSid(who, me) && !(system && EqualSid(who, system))) {
        found.only_user_and_system = false;
        break;
      }
    }
    if (system) FreeSid(system);
  }
  LocalFree(descriptor);
  return found;
}

#else

void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void set_receive_timeout(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  // Here the option is a timeval: a limit of 5 s becomes {5, 0}.
  const timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

std::uint32_t process_id() { return static_cast<std::uint32_t>(::getpid()); }

bool file_is_open(const std::filesystem::path& path) {
  std::error_code ec;
  // The links under /proc/self/fd read back as absolute, resolved paths, so the wanted path must
  // be resolved as well before the two can match.
  const auto wanted = std::filesystem::weakly_canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A separate error code lets the scan go on past a link that cannot be read.
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == wanted) return true;
  }
  return false;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // A missing file gives 0 too, the same as a file without permission bits.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

#endif

}  // namespace fragtide::testing
