#include "cloud/token_vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "support/system.hpp"
#include "support/temp_dir.hpp"

namespace fragtide::cloud {
namespace {

using testing::TempDir;

const std::string kKey(64, 'a');

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                             static_cast<std::streamsize>(b.size()));
}

template <class F>
std::string vault_message(F&& f) {
  try {
    f();
  } catch (const VaultError& e) {
    return e.what();
  }
  return "no error";
}

struct VaultFixture : ::testing::Test {
  TempDir home;
  std::filesystem::path key_file = home.path() / "user" / "FRAGTIDE" / "protection.key";
  TokenVault vault{home.path() / "data" / "cloud_tokens", platform::user_data_protection(key_file)};
};

TEST_F(VaultFixture, SavesAndLoadsWithAPrivateKeyAndNoPlaintext) {
  const Json value = {{"access_token", "secret-access"}, {"name", "配信者 🎮"}, {"expires_at", 1.5}};
  vault.save(kKey, value);
  EXPECT_EQ(vault.load(kKey), value);

#ifdef _WIN32
  // The file is exactly the system's own blob: DPAPI itself opens it, with its description.
  const auto opened = testing::dpapi_open(read_bytes(vault.path(kKey)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->description, "MIRVO STREAM session");
  EXPECT_EQ(parse_json(opened->data), value);
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "the key lives with the Windows account";
#else
  EXPECT_EQ(testing::file_mode(key_file), 0600u);
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(testing::file_mode(vault.path(kKey)), 0600u);
#endif

  const auto blob = read_bytes(vault.path(kKey));
  const std::string as_text(blob.begin(), blob.end());
  EXPECT_EQ(as_text.find("secret-access"), std::string::npos);

  // Exactly one file, no temporary left; a second save seals with a fresh nonce.
  vault.save(kKey, value);
  EXPECT_NE(read_bytes(vault.path(kKey)), blob);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(vault.directory()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kKey + ".dpapi"});
}

TEST_F(VaultFixture, RefusesInvalidKeysEverywhere) {
  for (const std::string& key : {std::string(63, 'a'), std::string(65, 'a'),
                                 std::string(63, 'a') + "A", std::string(63, 'a') + "g",
                                 std::string("../") + std::string(61, 'a')}) {
    EXPECT_EQ(vault_message([&] { vault.save(key, 1); }), kVaultBadKey);
    EXPECT_EQ(vault_message([&] { vault.load(key); }), kVaultBadKey);
    EXPECT_EQ(vault_message([&] { vault.remove(key); }), kVaultBadKey);
  }
}

TEST_F(VaultFixture, BrokenRecordsFailWithTheirMessages) {
  EXPECT_EQ(vault_message([&] { vault.load(kKey); }), kVaultMissing);
  vault.remove(kKey);  // no file: not an error

  vault.save(kKey, Json{{"a", 1}});
  const auto good = read_bytes(vault.path(kKey));

  // A byte of the sealed text, and (on Linux) one of the label. Wine's DPAPI, unlike Windows',
  // does not authenticate the blob's header, so the Windows build alters the sealed part only.
  std::vector<std::size_t> altered = {good.size() - 20};
#ifndef _WIN32
  altered.push_back(good.size() / 2);
#endif
  for (const std::size_t at : altered) {
    auto tampered = good;
    tampered[at] ^= 0x01;
    write_bytes(vault.path(kKey), tampered);
    EXPECT_EQ(vault_message([&] { vault.load(kKey); }), kVaultRefused) << "tampered at " << at;
  }

  write_bytes(vault.path(kKey), {good.begin(), good.end() - 1});
  EXPECT_EQ(vault_message([&] { vault.load(kKey); }), kVaultRefused) << "truncated";

  write_bytes(vault.path(kKey), {});
  EXPECT_EQ(vault_message([&] { vault.load(kKey); }), kVaultRefused) << "empty";

  write_bytes(vault.path(kKey), std::vector<std::uint8_t>{'{', '}'});
  EXPECT_EQ(vault_message([&] { vault.load(kKey); }), kVaultRefused) << "plaintext is never read";

  // Sealed by this user, but not JSON.
  const auto protection = platform::user_data_protection(key_file);
  write_bytes(vault.path(kKey), protection->protect(crypto::bytes_of("not json"), "MIRVO STREAM session"));
  EXPECT_EQ(vault_message([&] { vault.load(kKey); }), kVaultUnreadable);

  vault.remove(kKey);
  EXPECT_FALSE(std::filesystem::exists(vault.path(kKey)));
}

TEST_F(VaultFixture, ARemovalThatFailsIsReported) {
  vault.save(kKey, 1);
  // Something that is not a plain file stands where the record was: it cannot be removed.
  std::filesystem::remove(vault.path(kKey));
  std::filesystem::create_directories(vault.path(kKey) / "inside");
  EXPECT_THROW(vault.remove(kKey), std::filesystem::filesystem_error);
  EXPECT_TRUE(std::filesystem::exists(vault.path(kKey)));
}

TEST_F(VaultFixture, KeepOnlyForgetsEndedRecordsAndLeftoverTemporaries) {
  TokenVault never_written(home.path() / "nowhere" / "cloud_tokens");
  EXPECT_NO_THROW(never_written.keep_only({}));

  const std::string live(64, 'b'), ended(64, 'c');
  vault.save(kKey, 1);
  vault.save(live, 2);
  vault.save(ended, 3);
  const auto folder = vault.directory();
  const std::vector<std::string> leftovers = {ended + ".dpapi.0123456789abcdef.tmp",
                                              live + ".dpapi.fedcba9876543210.tmp"};
  std::vector<std::string> foreign = {"notes.txt", live + ".dpapi.bak", std::string(63, 'd') + ".dpapi"};
#ifndef _WIN32
  // Only a file system that tells case apart keeps this one beside the key's own record.
  foreign.push_back(std::string(64, 'A') + ".dpapi");
#endif
  for (const auto& name : leftovers) write_bytes(folder / name, {'x'});
  for (const auto& name : foreign) write_bytes(folder / name, {'y'});

  vault.keep_only({kKey, live});
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
  std::set<std::string> expected(foreign.begin(), foreign.end());
  expected.insert({kKey + ".dpapi", live + ".dpapi"});
  EXPECT_EQ(names, expected);
  EXPECT_EQ(vault.load(live), 2);

  // A record that cannot be removed does not stop the others; the failure is reported after.
  vault.save(ended, 3);
  std::filesystem::create_directories(folder / (std::string(64, 'e') + ".dpapi") / "inside");
  EXPECT_THROW(vault.keep_only({}), std::filesystem::filesystem_error);
  EXPECT_FALSE(std::filesystem::exists(vault.path(ended)));
  EXPECT_FALSE(std::filesystem::exists(vault.path(live)));
}

// Another user's key and the key file's safety are the Linux form's own: on Windows the key is the
// account's, and one account runs the tests.
#ifndef _WIN32
TEST_F(VaultFixture, ARecordCopiedToAnotherUserDoesNotOpen) {
  vault.save(kKey, Json{{"refresh_token", "r"}});
  TempDir other_home;
  TokenVault other(vault.directory(), platform::user_data_protection(other_home.path() / "protection.key"));
  EXPECT_EQ(vault_message([&] { other.load(kKey); }), kVaultRefused);
  // The owner still reads it.
  EXPECT_EQ(vault.load(kKey)["refresh_token"], "r");
}

TEST_F(VaultFixture, AnUnsafeKeyFileIsNotUsed) {
  vault.save(kKey, 1);
  std::filesystem::permissions(key_file, std::filesystem::perms(0644));
  TokenVault again(vault.directory(), platform::user_data_protection(key_file));
  EXPECT_EQ(vault_message([&] { again.load(kKey); }), kVaultUnavailable);
  std::filesystem::permissions(key_file, std::filesystem::perms(0600));
  std::filesystem::resize_file(key_file, 16);
  TokenVault short_key(vault.directory(), platform::user_data_protection(key_file));
  EXPECT_EQ(vault_message([&] { short_key.load(kKey); }), kVaultUnavailable);
}
#endif

}  // namespace
}  // namespace fragtide::cloud
