#pragma once
// The operator program's command line: --demo, --server URL (default MIRVO_ADMIN_SERVER_URL),
// -h/--help.
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/env.hpp"

namespace fragtide::desktop {

struct AdminOptions {
  bool demo = false;
  std::string server;  // empty: the local service
};

// The options, or the exit status when the program ends here: 0 after the help on `out`, 2 after
// the usage and the fault on `err`.
struct AdminCommandLine {
  AdminOptions options;
  std::optional<int> exit_status;
};

AdminCommandLine parse_admin_command_line(const std::vector<std::string>& arguments, const EnvLookup& env,
                                          std::ostream& out, std::ostream& err);

}  // namespace fragtide::desktop
