// The shell's start-up path (the program's own steps, the stand-in engine,
// commands and updater, the embedded assets) with a probe on the page-load
// hook: the time from launch to the first finished load, then the PSS of the
// process tree once the page has settled.
//
//   shell_startup_probe <launch time, ns since the epoch>
#include <unistd.h>

#include <gtk/gtk.h>

#include "assets/asset_table.hpp"
#include "identity/identity.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "probe_common.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "shell_commands/hooks.hpp"
#include "shell_commands/startup.hpp"

using namespace corvenly;

namespace {
long long g_launch = 0;
double g_startup_ms = -1;
}  // namespace

int main(int argc, char** argv) {
  g_launch = argc > 1 ? std::atoll(argv[1]) : 0;
  platform::gtk::GtkBackend backend({"corvenly-desktop"});
  shell_commands::DesktopEngineFactory engines;
  auto services = std::make_shared<shell_commands::PlatformShellServices>();
  shell_commands::NoopUpdateDriver updates;
  shell_commands::InstanceTools tools{process::SystemRunner::instance()};
  shell_commands::ShellDeps deps;
  deps.args = {"corvenly-desktop"};
  deps.support = identity::support_dir_location();
  deps.own_pid = static_cast<std::uint32_t>(::getpid());
  deps.backend = &backend;
  deps.engines = &engines;
  deps.updates = &updates;
  deps.commands = shell_commands::bridge_command_handler(services);
  deps.after_loop = [services] { services->detach(); };
  deps.tools = &tools;
  deps.assets = &assets::embedded_asset_table();
  deps.random = &crypto::SystemRandom::instance();

  auto builder = shell_commands::prepare_shell(deps);
  auto release_hook = builder.hooks().page_load;
  builder.on_page_load([release_hook](platform::AppHandle& app, platform::Webview& view,
                                      const platform::PageLoad& load) {
    release_hook(app, view, load);
    if (g_startup_ms >= 0) return;
    g_startup_ms = probe::ms_since(g_launch);
    g_timeout_add(
        1500,
        [](gpointer data) -> gboolean {
          probe::report(g_startup_ms, probe::tree_pss_kib(::getpid()));
          static_cast<platform::AppHandle*>(data)->exit(0);
          return G_SOURCE_REMOVE;
        },
        &app);
  });
  auto config = shell_commands::generate_config_on_thread(
      [&deps] { return shell_commands::generate_app_config(*deps.assets, *deps.random); });
  auto app = backend.build(std::move(builder), std::move(config));
  if (!app) return 1;
  auto code = (*app)->run(shell_commands::make_run_event_handler(updates));
  services->detach();
  return code ? *code : 1;
}
