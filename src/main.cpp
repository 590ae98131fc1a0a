#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "shell_commands/command_seam.hpp"
#include "shell_commands/engine_seam.hpp"
#include "identity/identity.hpp"
#include "shell_commands/startup.hpp"
#include "shell_commands/update_seam.hpp"

#ifdef CORVENLY_WITH_GTK_SHELL
#include "platform/gtk/gtk_backend.hpp"
#endif

using namespace corvenly;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return shell_commands::main_entry(args, stdout, [&args]() -> int {
#ifdef CORVENLY_WITH_GTK_SHELL
    platform::gtk::GtkBackend backend(args);
    shell_commands::StandInEngineFactory engines;
    shell_commands::NoopUpdateDriver updates;
    shell_commands::InstanceTools tools{process::SystemRunner::instance()};
    shell_commands::ShellDeps deps;
    deps.args = args;
    deps.support = identity::support_dir_location();
    deps.own_pid = static_cast<std::uint32_t>(::getpid());
    deps.backend = &backend;
    deps.engines = &engines;
    deps.updates = &updates;
    deps.commands = shell_commands::stand_in_command_handler();
    deps.tools = &tools;
    deps.assets = &assets::embedded_asset_table();
    deps.random = &crypto::SystemRandom::instance();
    return shell_commands::run_desktop_shell(deps);
#else
    shell_commands::fatal("this build has no window shell");
#endif
  });
}
