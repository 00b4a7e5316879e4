#pragma once
// Whole-file replacement that a reader never sees half-done: pictures, vault records, exported
// images and anything else that must be either the old file or the new one. And folders and files
// that only this user may open, for the service's data.
//
// Linux: permission bits (0700 folders, 0600 files). Windows: a protected access list that grants
// this user alone, given to private folders (and inherited by what they hold) and to files written
// with an owner-only `mode`; any other `mode` leaves a file to its folder's list. A replaced target that another process holds open is retried for a moment, then the
// write fails and the target stays as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace fragtide::platform {

// Writes `contents` to a new temporary file in the target's folder (the target's name, a dot, 16
// random hexadecimal digits and ".tmp"), flushes it to the disk, then renames it over `target` in
// one step. With `mode`, the file gets exactly those permission bits (for example owner read and
// write only for secrets), whatever the umask; without, the usual 0666 less the umask.
// The folder must exist. On any failure the temporary file is removed, the target is left as it
// was, and std::filesystem::filesystem_error says which step failed for which path.
void write_file_atomically(const std::filesystem::path& target, std::string_view contents,
                           std::optional<std::filesystem::perms> mode = std::nullopt);
void write_file_atomically(const std::filesystem::path& target,
                           std::span<const std::uint8_t> contents,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

// Owner read and write only (0600): the mode of every file of the service's data.
inline constexpr std::filesystem::perms kPrivateFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

// Makes `folder` with mode 0700 (missing parents in the usual mode). True when it was made now,
// false when a folder was there already. Throws std::filesystem::filesystem_error when it cannot
// be made or the name is taken by something other than a folder.
bool create_private_folder(const std::filesystem::path& folder);

// Takes the group's and others' rights off a folder or file of this user's, left by an older
// version of the program; one of another user's, or a missing one, is left alone.
void restrict_to_owner(const std::filesystem::path& path);

// A folder of the service's own: made 0700 when missing, tightened when it is there.
void prepare_private_folder(const std::filesystem::path& folder);

// A file of the service's own data (a database and its side files): with `create`, made empty
// and readable by this user only when missing; when it is this user's, the group's and others'
// rights are taken off. Never follows a symbolic link and never fails: a file that cannot be
// opened is left to the caller's own open, which reports why.
void make_file_private(const std::filesystem::path& file, bool create);

}  // namespace fragtide::platform
