#pragma once
// The updater as the shell drives it: the service registered as state at
// start-up, and the four native entry points (update_native's driver in the
// program; the do-nothing one for shell tests).
#include <cstdint>
#include <memory>

#include "platform/app.hpp"
#include "platform/state_registry.hpp"
#include "shell_commands/update_runner.hpp"
#include "update_service/service.hpp"

namespace corvenly::shell_commands {

using update_service::CheckTrigger;

class UpdateDriver {
 public:
  virtual ~UpdateDriver() = default;
  // The update service in its initial state, registered after the engine
  // and the deep-link queue.
  virtual platform::AnyState new_service() = 0;
  // Last step of setup: clean-up, restored install error, periodic checks.
  // Returns at once.
  virtual void start(platform::AppHandle& app) = 0;
  // A check on its own thread; returns at once.
  virtual void check_in_background(platform::AppHandle& app, CheckTrigger trigger) = 0;
  // A window became focused: present a deferred alert. Returns at once.
  virtual void on_focus(platform::AppHandle& app) = 0;
  // Main thread, at the exit event: installs a staged update; returns when done.
  virtual void install_on_exit(platform::AppHandle& app) = 0;
  // What the check and install commands call, bound to the app's state;
  // null when this driver has none.
  virtual std::shared_ptr<UpdateRunner> command_runner(platform::AppHandle&) { return nullptr; }
};

struct StandInUpdateService {};

class NoopUpdateDriver final : public UpdateDriver {
 public:
  platform::AnyState new_service() override;
  void start(platform::AppHandle&) override {}
  void check_in_background(platform::AppHandle&, CheckTrigger) override {}
  void on_focus(platform::AppHandle&) override {}
  void install_on_exit(platform::AppHandle&) override {}
};

}  // namespace corvenly::shell_commands
