#pragma once
// The native update driver: binds the update service to the running
// application. It implements the service's effects (NativeEffects), runs the
// periodic check thread, starts checks from the menus, shows update alerts
// modally on the main thread and acts on the answer, relaunches after an
// install, installs a staged build at exit, and pushes every new status into
// the page as the event "corvenly:desktop-update-status".
//
// Threads: start, check_in_background, on_focus and install_on_exit run on
// the main thread and never wait for a check (install_on_exit waits only for
// a swap in progress). run_check and restart_now run on other threads (the
// periodic thread, a menu or focus thread, the commands' blocking pool);
// they wait for any alert they show, so they must never run on the main
// thread. After install_on_exit the driver leaves the application alone:
// later pushes and alerts do nothing.
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "engine/desktop_engine.hpp"
#include "platform/app.hpp"
#include "platform/app_link.hpp"
#include "shell_commands/update_runner.hpp"
#include "shell_commands/update_seam.hpp"
#include "update_native/settings.hpp"
#include "update_service/service.hpp"

namespace corvenly::update_native {

using update_service::Alert;
using update_service::CheckTrigger;
using update_service::DesktopUpdateStatus;

enum class AlertChoice : std::uint8_t { Primary = 0, Secondary = 1, NotShown = 2 };

// What one entry point works with: the registered engine and service and
// the driver's own settings and application link.
struct DriverContext {
  std::shared_ptr<const DriverSettings> settings;
  std::shared_ptr<platform::AppLink> app;
  std::shared_ptr<engine::DesktopEngine> engine;
  std::shared_ptr<update_service::UpdateService> service;
};

// UpdateEffects for the running application; cheap, made afresh per call.
class NativeEffects final : public update_service::UpdateEffects {
 public:
  explicit NativeEffects(DriverContext context);
  DesktopUpdateStatus current_status() override;
  void publish(const DesktopUpdateStatus& status) override;
  std::string now_iso() override;
  updater::UpdateResult<std::optional<updater::ReleaseResponse>> fetch(bool manual) override;
  updater::UpdateResult<DesktopUpdateStatus> evaluate(std::string_view body, bool upgrade_required) override;
  updater::UpdateResult<std::filesystem::path> stage(const DesktopUpdateStatus& status) override;
  bool packaged() override;
  bool app_active() override;
  std::optional<updater::UpdateError> install_blocker() override;
  updater::UpdateResult<void> swap(const std::filesystem::path& staged) override;
  void record_install_error(std::string_view sentence) override;

 private:
  DriverContext context_;
  std::optional<std::filesystem::path> running_bundle_;
};

// "window.dispatchEvent(new CustomEvent('corvenly:desktop-update-status',
// { detail: <status JSON> }));"
std::string update_status_script(const DesktopUpdateStatus& status);

// The platform's release key for the engine's architecture: "linux-x86_64"
// for "x86_64", "linux-aarch64" for "arm64" or "aarch64"; "" (no archive
// is offered) for any other.
std::string platform_key_for(std::string_view arch);

class NativeUpdateDriver final : public shell_commands::UpdateDriver {
 public:
  explicit NativeUpdateDriver(DriverSettings settings = DriverSettings::system());

  // The service in its initial state, as application state.
  platform::AnyState new_service() override;

  // Main thread, once, last step of setup: swap leftovers removed (one line
  // on standard error for what cannot go), stages pruned, then the periodic
  // thread, which first restores and pushes an
  // install error of the last exit (the store may still be opening).
  // Returns at once.
  void start(platform::AppHandle& app) override;
  // Main thread. Interactive drops a deferred alert first; the check runs on
  // a thread of its own.
  void check_in_background(platform::AppHandle& app, CheckTrigger trigger) override;
  // Main thread. Presents a deferred alert on a thread of its own, unless an
  // Interactive check is in flight (then it is dropped).
  void on_focus(platform::AppHandle& app) override;
  // Main thread, at the exit event: a staged build is swapped in, only
  // over the bundle this run started from.
  void install_on_exit(platform::AppHandle& app) override;

  // Not the main thread. One coalesced check, its stderr line and alert;
  // the status that results.
  DesktopUpdateStatus run_check(platform::AppHandle& app, CheckTrigger trigger);
  // Not the main thread. Stage when needed, swap, relaunch and ask the app
  // to exit; an install failure's sentence after its stderr line and alert.
  Result<DesktopUpdateStatus> restart_now(platform::AppHandle& app);

  // What the update commands call, bound to this application's engine and
  // service (looked up now); its calls fail as tasks when either was never
  // registered.
  std::shared_ptr<shell_commands::UpdateRunner> command_runner(platform::AppHandle& app) override;

  const DriverSettings& settings() const { return *settings_; }

 private:
  DriverContext context_for(platform::AppHandle& app);

  std::shared_ptr<const DriverSettings> settings_;
  std::shared_ptr<platform::AppLink> app_;
};

}  // namespace corvenly::update_native
