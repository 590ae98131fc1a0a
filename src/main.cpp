#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "common/crypto.hpp"
#include "common/phase_log.hpp"
#include "common/process.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "identity/identity.hpp"
#include "shell_commands/startup.hpp"
#include "update_native/driver.hpp"

#ifdef CORVENLY_WITH_GTK_SHELL
#include "platform/gtk/gtk_backend.hpp"
#endif

using namespace corvenly;

int main(int argc, char** argv) {
  phase_log::mark("main");
  std::vector<std::string> args(argv, argv + argc);
  return shell_commands::main_entry(args, stdout, [&args]() -> int {
#ifdef CORVENLY_WITH_GTK_SHELL
    platform::gtk::GtkBackend backend(args);
    shell_commands::DesktopEngineFactory engines;
    auto services = std::make_shared<shell_commands::PlatformShellServices>();
    // Reads /proc/self/exe now, before a swap can move the bundle.
    update_native::NativeUpdateDriver updates;
    shell_commands::InstanceTools tools{process::SystemRunner::instance()};
    shell_commands::ShellDeps deps;
    deps.args = args;
    deps.support = identity::support_dir_location();
    platform::DeepLinkHandover handover(deps.support.dir / shell_commands::kHandoverSocketName,
                                        std::string(identity::URL_SCHEME) + "://", ::geteuid());
    deps.handover = &handover;
    deps.own_pid = static_cast<std::uint32_t>(::getpid());
    deps.backend = &backend;
    deps.engines = &engines;
    deps.updates = &updates;
    deps.commands = shell_commands::bridge_command_handler(services, &updates);
    deps.after_loop = [services] { services->detach(); };
    deps.tools = &tools;
    deps.assets = &assets::embedded_asset_table();
    deps.random = &crypto::SystemRandom::instance();
    const int code = shell_commands::run_desktop_shell(deps);
    // Update threads may still run (a check, a download); ending here
    // without static destructors keeps them off objects that are gone.
    std::fflush(nullptr);
    std::_Exit(code);
#else
    shell_commands::fatal("this build has no window shell");
#endif
  });
}
