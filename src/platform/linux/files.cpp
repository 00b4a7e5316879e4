#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/crypto.hpp"

namespace fragtide::platform {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& step, const fs::path& path, int error) {
  throw fs::filesystem_error("write_file_atomically: " + step, path,
                             std::error_code(error, std::generic_category()));
}

// The temporary file of one write: closed and removed on every path except a completed rename.
class TemporaryFile {
 public:
  explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void create(std::optional<fs::perms> mode) {
    const mode_t bits = mode ? static_cast<mode_t>(*mode & fs::perms::mask) : 0666;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, bits);
    if (fd_ < 0) {
      renamed_ = true;  // nothing of ours to remove
      fail("cannot create the temporary file", path_, errno);
    }
    // The umask only ever clears bits; an explicit mode is meant exactly.
    if (mode && ::fchmod(fd_, bits) != 0) fail("cannot set the mode of", path_, errno);
  }

  void write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", path_, errno);
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  // Flushes the contents to the disk before the rename, so that a crash right after the rename
  // cannot leave an empty or partial file under the target's name.
  void sync_and_close() {
    if (::fsync(fd_) != 0) fail("cannot flush", path_, errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail("cannot close", path_, errno);
  }

  void rename_over(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) fail("cannot replace", target, errno);
    renamed_ = true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Makes the rename itself durable. Best effort: the new file is already in place and whole, so a
// folder that cannot be flushed is no reason to report the write as failed.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void write_atomically(const fs::path& target, const char* data, std::size_t size,
                      std::optional<fs::perms> mode) {
  if (!target.has_filename()) fail("the target names no file", target, EINVAL);
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  TemporaryFile temporary(
      folder / (target.filename().string() + "." + crypto::hex(crypto::random_bytes(8)) + ".tmp"));
  temporary.create(mode);
  temporary.write(data, size);
  temporary.sync_and_close();
  temporary.rename_over(target);
  sync_folder(folder);
}

}  // namespace

void write_file_atomically(const fs::path& target, std::string_view contents,
                           std::optional<fs::perms> mode) {
  write_atomically(target, contents.data(), contents.size(), mode);
}


bool create_private_folder(const fs::path& folder) {
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  if (errno != EEXIST)
    throw fs::filesystem_error("cannot create the folder", folder, std::error_code(errno, std::generic_category()));
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw fs::filesystem_error("not a folder", folder, std::make_error_code(std::errc::not_a_directory));
  return false;
}

void restrict_to_owner(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
  ::chmod(path.c_str(), info.st_mode & 0700);
}

void make_file_private(const fs::path& file, bool create) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (create ? O_CREAT : 0);
  const int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
      (info.st_mode & 077) != 0) {
    ::fchmod(fd, info.st_mode & 0700);
  }
  ::close(fd);
}

}  // namespace fragtide::platform
