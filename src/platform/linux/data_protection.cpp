/*
 * Seals and opens small secrets under one key per user, kept in a file and cached in memory after
 * its first use. Both directions fetch the key first, from the cache, then the file, and otherwise
 * by creating it, so even opening a blob may create the key file. Sealing puts the label in a
 * header that is authenticated with the data; opening parses that header to find where the sealed
 * part starts.
 */
#include "platform/data_protection.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <mutex>

#include "common/crypto.hpp"

namespace fragtide::platform {
namespace {

using Kind = DataProtectionError::Kind;
using Bytes = std::vector<std::uint8_t>;

// Blob: "FTDP1" | description length (2 bytes, big-endian) | description | sealed. The header is
// the sealed part's associated data, so the label cannot be swapped either.
constexpr std::string_view kMagic = "FTDP1";

[[noreturn]] void fail(Kind kind, const std::string& what) { throw DataProtectionError(kind, what); }

// Closes the descriptor on each way out, also when fail throws; a -1 from a failed open is
// accepted for the caller to test. A copy would close the same number twice.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A write may take only part of the bytes, so the loop continues from `done`. A write of zero
// bytes counts as failure, or the loop could spin forever.
bool write_all(int fd, const Bytes& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
}

// Reads the key, refusing a file that is not this user's alone.
std::optional<Bytes> read_key(const std::filesystem::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file tells the caller to make a key; one that is there but cannot be opened,
    // a symbolic link included, throws.
    if (errno == ENOENT) return std::nullopt;
    fail(Kind::unavailable, "the key file cannot be opened");
  }
  struct stat info {};
  // Asks the open descriptor, not the path, so the file checked is the file read. Mode 0640 masked
  // with 077 leaves 040 and is refused; 0600 leaves 0.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 077) != 0)
    fail(Kind::unavailable, "the key file is not this user's alone");
  // Room for one byte more than a key, so a longer file fails the size check below instead of
  // passing on its first 32 bytes.
  Bytes key(crypto::kGcmKeySize + 1);
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(Kind::unavailable, "the key file cannot be read");
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != crypto::kGcmKeySize) fail(Kind::unavailable, "the key file does not hold a key");
  key.resize(got);
  return key;
}

// Creates the key once. Written to a private temporary file and linked into place, which fails
// when another process got there first; then the one key in place is read.
Bytes load_or_create_key(const std::filesystem::path& file) {
  if (auto key = read_key(file)) return *key;
  std::error_code ec;
  const bool made = std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) fail(Kind::unavailable, "the key folder cannot be made");
  if (made) ::chmod(file.parent_path().c_str(), 0700);
  const std::string temp = file.string() + "." + crypto::hex(crypto::random_bytes(8)) + ".tmp";
  {
    FileDescriptor fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) fail(Kind::unavailable, "the key file cannot be made");
    if (!write_all(fd.get(), crypto::random_bytes(crypto::kGcmKeySize))) {
      ::unlink(temp.c_str());
      fail(Kind::unavailable, "the key file cannot be written");
    }
  }
  // Unlike a rename, link never replaces an existing name: of two processes creating a key at
  // once, the second gets EEXIST and reads the winner's key below.
  const int linked = ::link(temp.c_str(), file.c_str());
  // Saved at once because the unlink that follows may overwrite errno.
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked != 0 && link_errno != EEXIST) fail(Kind::unavailable, "the key file cannot be placed");
  if (auto key = read_key(file)) return *key;
  fail(Kind::unavailable, "the key file vanished");
}

Bytes header(std::string_view description) {
  Bytes h(kMagic.begin(), kMagic.end());
  // High byte first: a label of 300 bytes gives 1 and 44, and unprotect reads back 1 * 256 + 44 =
  // 300.
  h.push_back(static_cast<std::uint8_t>(description.size() >> 8));
  h.push_back(static_cast<std::uint8_t>(description.size() & 0xff));
  h.insert(h.end(), description.begin(), description.end());
  return h;
}

class GcmProtection final : public DataProtection {
 public:
  explicit GcmProtection(std::filesystem::path key_file) : key_file_(std::move(key_file)) {}

  Bytes protect(std::span<const std::uint8_t> data, std::string_view description) const override {
    // Two length bytes hold at most 65535; a longer label would be recorded with a wrong length.
    if (description.size() > 0xffff) fail(Kind::refused, "the description is too long");
    const Bytes key = key_bytes();
    Bytes blob = header(description);
    const Bytes sealed = crypto::aes256gcm_seal(key, data, blob);
    blob.insert(blob.end(), sealed.begin(), sealed.end());
    return blob;
  }

  Bytes unprotect(std::span<const std::uint8_t> blob) const override {
    const Bytes key = key_bytes();
    if (blob.size() < kMagic.size() + 2 ||
        !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
      fail(Kind::refused, "not a protected blob");
    const std::size_t label = (std::size_t{blob[kMagic.size()]} << 8) | blob[kMagic.size() + 1];
    const std::size_t head = kMagic.size() + 2 + label;
    // The length comes from the blob and is not authenticated yet; without this check first and
    // subspan could reach past the end.
    if (blob.size() < head) fail(Kind::refused, "the blob is cut short");
    try {
      return crypto::aes256gcm_open(key, blob.subspan(head), blob.first(head));
    } catch (const crypto::IntegrityError&) {
      fail(Kind::refused, "the blob does not open under this user's key");
    }
  }

 private:
  // The key is read once and kept; a failure is retried on the next call.
  Bytes key_bytes() const {
    // Held through the file work too, so threads sharing this object load or create the key one at
    // a time.
    std::lock_guard lock(mutex_);
    if (key_.empty()) key_ = load_or_create_key(key_file_);
    return key_;
  }

  std::filesystem::path key_file_;
  mutable std::mutex mutex_;
  mutable Bytes key_;
};

}  // namespace

std::filesystem::path default_key_file(const EnvLookup& env) {
  std::filesystem::path base;
  // A relative XDG_DATA_HOME is ignored. With HOME=/home/u the result is
  // /home/u/.local/share/FRAGTIDE/protection.key.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    base = *xdg;
  } else {
    std::string home;
    if (auto h = env("HOME"); h && !h->empty()) home = *h;
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
    if (home.empty()) fail(Kind::unavailable, "no home folder for the key");
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "FRAGTIDE" / "protection.key";
}

std::shared_ptr<const DataProtection> user_data_protection(std::filesystem::path key_file) {
  // Touches no file yet; an unusable key file shows up at the first protect or unprotect.
  return std::make_shared<GcmProtection>(std::move(key_file));
}

}  // namespace fragtide::platform
