/*
 * Reads the arguments in one left-to-right pass, starting from the environment's server address,
 * so --server replaces it and the last one given wins. Help or a fault ends the pass at once with
 * an exit status and default options; otherwise the status stays empty and the caller goes on to
 * launch.
 */
#include "desktop/admin_launcher/command_line.hpp"

#include <ostream>

namespace fragtide::desktop {
namespace {

constexpr const char* kUsage = "usage: mirvo-admin [-h] [--demo] [--server SERVER]\n";
constexpr const char* kHelp =
    "\n"
    "MIRVO ADMIN Windows client\n"
    "\n"
    "options:\n"
    "  -h, --help       show this help message and exit\n"
    "  --demo           Synthetic local data only; not identity verification\n"
    "  --server SERVER  admin server address (default: MIRVO_ADMIN_SERVER_URL)\n";

AdminCommandLine refuse(std::ostream& err, const std::string& fault) {
  err << kUsage << "mirvo-admin: error: " << fault << "\n";
  return {{}, 2};
}

}  // namespace

AdminCommandLine parse_admin_command_line(const std::vector<std::string>& arguments, const EnvLookup& env,
                                          std::ostream& out, std::ostream& err) {
  AdminCommandLine result;
  result.options.server = env("MIRVO_ADMIN_SERVER_URL").value_or("");
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      out << kUsage << kHelp;
      return {{}, 0};
    }
    if (argument == "--demo") {
      result.options.demo = true;
    } else if (argument == "--server") {
      // Guards the ++i below, which also consumes the value so the loop doesn't read it as an
      // argument.
      if (i + 1 == arguments.size()) return refuse(err, "argument --server: expected one argument");
      result.options.server = arguments[++i];
    } else if (argument.starts_with("--server=")) {
      // 9 is the length of "--server=". With nothing after it the server becomes empty, which
      // overrides the environment and selects the local service.
      result.options.server = argument.substr(9);
    } else {
      return refuse(err, "unrecognized arguments: " + argument);
    }
  }
  return result;
}

}  // namespace fragtide::desktop
