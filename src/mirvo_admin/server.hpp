#pragma once
// The admin service: create_app builds the HTTP application of the operator program from its
// configuration, with the request pipeline (loopback guard, failure log with the security headers
// on every answer, host check), the admin sessions, the read and write gates, demo sign-in by
// one-time code and OpenID Connect sign-in, the pages and the records routes.
//
// Ownership: the AdminService owns its application, store, dictionaries and sign-in state; it
// must outlive the server that serves its app. After create_app returns it is used from the
// server's worker threads; the demo sign-in state is guarded by its own lock.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/errors.hpp"
#include "host/service_host.hpp"
#include "mirvo_admin/config.hpp"
#include "mirvo_admin/store.hpp"
#include "web/app.hpp"

namespace fragtide::mirvo_admin {

struct AppOptions {
  const TimeSource* clock = &system_time();
  // The program's resource folder; the admin pages live in its mirvo_admin folder. Empty: the
  // one resource_root() finds.
  std::filesystem::path resources;
};

// Member of Request::state where the gates leave the session record (a row of admin_sessions).
inline constexpr std::string_view kSessionState = "admin_session";

// "demo-operator" for a demo session, "google:" and the first 16 hex digits of the digest of the
// subject for a Google session.
std::string actor(const Json& session);

class AdminService final : public host::Program {
 public:
  ~AdminService() override;
  web::App& app() override;
  const Store& store() const;
  const AdminConfig& config() const;

  // The read gate: a live session of an allowed principal, or a demo session from loopback in
  // demonstration mode. Refusals (401/403) are audited; the session goes to request.state.
  void require_admin(web::Request& request) const;
  // The read gate, then the exact Origin and the x-csrf-token of the session.
  void require_write(web::Request& request) const;
  bool principal_allowed(std::string_view subject) const;

  struct Impl;

 private:
  friend std::unique_ptr<AdminService> create_app(AdminConfig config, AppOptions options);
  AdminService();
  std::unique_ptr<Impl> impl_;
};

// Throws std::runtime_error "Offline demo must use loopback and a random access code" for a
// demonstration configuration whose base_url is not a loopback origin or whose code is shorter
// than 32 characters, and "The OpenID issuer must be an https:// address …" for a Google
// configuration whose issuer is not valid_issuer; store failures propagate.
std::unique_ptr<AdminService> create_app(AdminConfig config, AppOptions options = {});

}  // namespace fragtide::mirvo_admin
