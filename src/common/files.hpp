#pragma once
// Whole-file replacement that a reader never sees half-done: pictures, vault records, exported
// images and anything else that must be either the old file or the new one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace fragtide {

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

}  // namespace fragtide
