#pragma once
// The command handler the shell installs: exact-name matching of the 29
// desktop commands and the frame that runs each on the command runtime.
#include <chrono>
#include <memory>

#include "common/clock.hpp"
#include "shell_commands/command_io.hpp"
#include "shell_commands/runtime.hpp"
#include "shell_commands/shell_services.hpp"
#include "shell_commands/update_runner.hpp"

namespace corvenly::engine {
class DesktopEngine;
}

namespace corvenly::shell_commands {

// The application state the commands reach.
struct CommandEnvironment {
  // The registered engine; null stands for one never registered.
  std::shared_ptr<engine::DesktopEngine> engine;
  std::shared_ptr<ShellServices> shell;
  // "Now" for the commands' time defaults.
  const Clock* clock = &SystemClock::instance();
  // How long the folder picker waits for the person (300 s).
  std::chrono::milliseconds folder_picker_wait = std::chrono::seconds(300);
  // The native update driver for the check and install commands; null
  // stands for an application without one (those commands fail as tasks).
  std::shared_ptr<UpdateRunner> updates;
};

// After the dispatcher's first commands (the page's boot), the first pause
// this long in the work gives the store's page cache and the freed memory
// of the workers back.
inline constexpr std::chrono::milliseconds kBootQuiet{1000};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(CommandEnvironment environment)
      : CommandDispatcher(std::move(environment), CommandRuntime::Options{}) {}
  CommandDispatcher(CommandEnvironment environment, CommandRuntime::Options options);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;
  // Shuts the runtime down first: calls not yet started answer cancelled.
  ~CommandDispatcher();

  // The command handler; any thread, never waits, takes no engine lock. The
  // shell hands over only calls from the top frame of the app's own origin.
  // A name that is one of the 29 (byte for byte): `request` and `reply` are
  // moved into a task on a worker, which answers exactly once through
  // `reply`; returns true. Any other name: returns false at once and leaves
  // both untouched, allocating nothing; the shell then answers
  // command_not_found(request.name) itself.
  bool dispatch_desktop_command(CommandRequest&& request, ReplyCallback&& reply);

  const CommandEnvironment& environment() const { return environment_; }
  CommandRuntime& runtime() { return runtime_; }

 private:
  CommandEnvironment environment_;
  CommandRuntime runtime_;  // after environment_: stopped before it goes
};

}  // namespace corvenly::shell_commands
