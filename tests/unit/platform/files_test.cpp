#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <iterator>
#include <set>

#include "common/crypto.hpp"
#include "common/paths.hpp"
#include "platform/files.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace fragtide {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

unsigned mode_of(const fs::path& path) { return testing::file_mode(path); }

TEST(WriteFileAtomically, CreatesThenReplacesLeavingOnlyTheTarget) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "record.bin";
  platform::write_file_atomically(target, "first");
  EXPECT_EQ(read(target), "first");
  // Binary content, a size past any single write's buffer, and an empty replacement.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);
  platform::write_file_atomically(target, big);
  EXPECT_EQ(read(target), big);
  const crypto::Bytes bytes{0, 1, 2, 255};
  platform::write_file_atomically(target, bytes);
  EXPECT_EQ(read(target), std::string("\0\1\2\xff", 4));
  platform::write_file_atomically(target, "");
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"record.bin"});
}

// A Japanese user name puts Japanese characters in every data path: they must reach the system
// as they are (on Windows, as UTF-16, never through the legacy code page).
TEST(WriteFileAtomically, NamesOutsideAsciiAreKeptAsTheyAre) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / path_from_utf8("ユーザー") / path_from_utf8("データ");
  platform::prepare_private_folder(folder);
  const fs::path target = folder / path_from_utf8("記録.json");
  platform::write_file_atomically(target, "{}");
  platform::write_file_atomically(target, "[]");
  EXPECT_EQ(read(target), "[]");
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(path_to_utf8(entry.path().filename()));
  EXPECT_EQ(names, std::set<std::string>{"記録.json"});
}

#ifdef _WIN32
// Windows has no permission bits: a private folder or file is one whose access list lets no one
// else in (the owner-only mode asks for it on a file, wherever it is written).
TEST(PrivateFolder, GrantsThisUserAloneAndSoDoesAPrivateFile) {
  testing::TempDir dir;
  const fs::path folder = dir.path() / "private";
  ASSERT_TRUE(platform::create_private_folder(folder));
  platform::write_file_atomically(folder / "secret", "x", platform::kPrivateFile);
  platform::write_file_atomically(dir.path() / "loose", "x", platform::kPrivateFile);
  for (const fs::path& path : {folder, folder / "secret", dir.path() / "loose"}) {
    const auto access = testing::access_list(path);
    EXPECT_TRUE(access.only_user_and_system) << path_to_utf8(path) << ": " << access.description;
  }
}
#else
TEST(WriteFileAtomically, ModeIsExactWhateverTheUmask) {
  testing::TempDir dir;
  const mode_t saved = ::umask(077);
  platform::write_file_atomically(dir.path() / "shared", "x", fs::perms(0644));
  platform::write_file_atomically(dir.path() / "secret", "x", fs::perms::owner_read | fs::perms::owner_write);
  platform::write_file_atomically(dir.path() / "plain", "x");
  ::umask(saved);
  EXPECT_EQ(mode_of(dir.path() / "shared"), 0644u);
  EXPECT_EQ(mode_of(dir.path() / "secret"), 0600u);
  EXPECT_EQ(mode_of(dir.path() / "plain"), 0600u);  // 0666 less the umask 077
  // Replacing a file takes the new mode, not the old file's.
  platform::write_file_atomically(dir.path() / "shared", "y", fs::perms(0600));
  EXPECT_EQ(mode_of(dir.path() / "shared"), 0600u);
}
#endif

TEST(WriteFileAtomically, FailureLeavesTargetAndFolderAsTheyWere) {
  testing::TempDir dir;
  // The rename fails: the target is a folder that holds a file.
  const fs::path occupied = dir.path() / "occupied";
  fs::create_directory(occupied);
  std::ofstream(occupied / "keep") << "kept";
  try {
    platform::write_file_atomically(occupied, "new");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.path1(), occupied);
    EXPECT_NE(std::string(e.what()).find("cannot replace"), std::string::npos) << e.what();
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"occupied"});  // no temporary left
  EXPECT_EQ(read(occupied / "keep"), "kept");

  // The folder is missing: nothing is created anywhere.
  try {
    platform::write_file_atomically(dir.path() / "missing" / "file", "new");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot create the temporary file"), std::string::npos)
        << e.what();
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"occupied"});
  EXPECT_THROW(platform::write_file_atomically(dir.path() / "", "x"), fs::filesystem_error);
}

}  // namespace
}  // namespace fragtide
