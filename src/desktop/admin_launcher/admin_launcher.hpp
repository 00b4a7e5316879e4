#pragma once
// The operator program MIRVO ADMIN. Two ways to run:
//   - server login (--server URL, or MIRVO_ADMIN_SERVER_URL): open the deployed admin server's
//     login page in the default browser; nothing else runs;
//   - local service: the admin service on 127.0.0.1:8800 on its own thread ("mirvo-admin-local")
//     and its login page in a desktop window; with --demo an isolated demonstration on fictitious
//     data, entered with a one-time code that the launcher draws and fills into the page.
// The server is stopped (and its thread joined, at most 10 s) however the window ends.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "platform/window_host.hpp"

namespace fragtide::desktop {

inline constexpr const char* kAdminTitle = "MIRVO ADMIN";
inline constexpr std::uint16_t kAdminPort = 8800;

// "https://host[:port][/]" → "https://host[:port]/admin/login". std::invalid_argument with the
// user's message for anything else (another scheme, no host, credentials, a path, query or
// fragment).
std::string remote_login_url(std::string_view value);

// Whether `url` is the login page of the local admin service at `origin` ("http://127.0.0.1:8800"):
// that origin exactly and the path "/admin/login" (a query or fragment may follow). The demo code
// goes into no other page.
bool is_login_page(const std::string& url, const std::string& origin);

// What the launcher uses of the desktop and the system; the program passes the real ones, tests
// fakes.
struct AdminDesktop {
  std::function<std::unique_ptr<platform::WindowHost>()> window_host;
  std::function<void(const std::string& title, const std::string& message)> alert;
  std::function<void(const std::string& app_id)> set_identity;
  std::function<bool(const std::string& url)> open_browser;  // default: platform::open_browser
  EnvLookup env = process_environment();
  std::filesystem::path resources;  // empty: resource_root()
  std::string host = "127.0.0.1";
  std::uint16_t port = kAdminPort;
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};

// The program: arguments without the program name; returns the exit status (0, 1, or 2 for a
// command line it cannot read).
int admin_main(const std::vector<std::string>& arguments, const AdminDesktop& desktop);

}  // namespace fragtide::desktop
