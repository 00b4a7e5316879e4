// MIRVO ADMIN, the operator program: the deployed admin server's login page in the browser, or
// the local admin service in a desktop window (see desktop/admin_launcher).
#include <string>
#include <vector>

#include "desktop/admin_launcher/admin_launcher.hpp"
#include "desktop/gtk_window_host.hpp"
#include "platform/desktop_dialogs.hpp"

int main(int argc, char** argv) {
  using namespace fragtide;
  desktop::AdminDesktop this_desktop;
  this_desktop.window_host = desktop::gtk_window_host;
  this_desktop.alert = platform::alert;
  this_desktop.set_identity = platform::set_process_identity;
  return desktop::admin_main(std::vector<std::string>(argv + 1, argv + argc), this_desktop);
}
