// The parts of the file facilities that are the same on every system; each system's own calls are
// in linux/files.cpp and windows/files.cpp.
#include "platform/files.hpp"

#include <string_view>

namespace fragtide::platform {

void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> contents,
                           std::optional<std::filesystem::perms> mode) {
  write_file_atomically(target, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()),
                        mode);
}

void prepare_private_folder(const std::filesystem::path& folder) {
  if (!create_private_folder(folder)) restrict_to_owner(folder);
}

}  // namespace fragtide::platform
