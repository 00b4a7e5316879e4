// open_browser against a fake xdg-open on PATH: the opener's exit status decides the answer, the
// URL reaches it as one argument, and nothing it prints reaches this process's console.
#include "platform/browser.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/temp_dir.hpp"

namespace fragtide::platform {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `body` with this process's standard output and error sent to `file`; returns what landed
// there.
std::string console_during(const std::filesystem::path& file, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int saved_out = ::dup(STDOUT_FILENO);
  const int saved_err = ::dup(STDERR_FILENO);
  FILE* sink = std::fopen(file.c_str(), "w");
  ::dup2(::fileno(sink), STDOUT_FILENO);
  ::dup2(::fileno(sink), STDERR_FILENO);
  body();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved_out, STDOUT_FILENO);
  ::dup2(saved_err, STDERR_FILENO);
  ::close(saved_out);
  ::close(saved_err);
  std::fclose(sink);
  return read_file(file);
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    std::filesystem::create_directory(bin());
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path seen() const { return dir_.path() / "seen"; }

  // An xdg-open that records its arguments, talks on both output streams and exits with `code`.
  void install_opener(int code) {
    const auto opener = bin() / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\n"
                          << "printf '%s|%s\\n' \"$#\" \"$1\" > '" << seen().string() << "'\n"
                          << "echo 'xdg-open: no method available for opening'\n"
                          << "echo 'xdg-open: warning' >&2\n"
                          << "exit " << code << "\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    ::setenv("PATH", (bin().string() + ":" + saved_path_).c_str(), 1);
  }

  fragtide::testing::TempDir dir_;
  std::string saved_path_;
};

TEST_F(Browser, TheOpenersExitStatusDecidesAndItsOutputStaysAway) {
  const std::string url = "http://127.0.0.1:8799/?a=1&b=two words";
  struct Case {
    int exit_code;
    bool opened;
  };
  for (const Case c : {Case{0, true}, Case{3, false}}) {
    install_opener(c.exit_code);
    std::filesystem::remove(seen());
    bool opened = !c.opened;
    const std::string console = console_during(dir_.path() / "console", [&] { opened = open_browser(url); });
    EXPECT_EQ(opened, c.opened) << "exit " << c.exit_code;
    // The answer came after the opener ended: what it recorded is there already.
    EXPECT_EQ(read_file(seen()), "1|" + url + "\n") << "exit " << c.exit_code;
    EXPECT_EQ(console, "") << "exit " << c.exit_code;
  }
}

TEST_F(Browser, NoOpenerOnThePathIsAFailure) {
  ::setenv("PATH", bin().string().c_str(), 1);  // an empty folder
  EXPECT_FALSE(open_browser("http://127.0.0.1:8799/"));
}

}  // namespace
}  // namespace fragtide::platform
