#pragma once
// Start-up: "--print-identity", or the shell: deep links from the command
// line, the support folder, the newest-instance rule, the pid file, the
// engine (its store opening on a thread of its own), state and hooks in
// their fixed order, the configuration on an 8 MiB thread, the build and the
// event loop.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"
#include "common/crypto.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/tool_paths.hpp"
#include "identity/identity.hpp"
#include "platform/app.hpp"
#include "platform/deep_link_handover.hpp"
#include "shell_commands/engine_seam.hpp"
#include "shell_commands/update_seam.hpp"

namespace corvenly::shell_commands {

inline constexpr std::string_view kIdentityOption = "--print-identity";
inline constexpr std::string_view kPidFileName = "corvenly-desktop.pid";
inline constexpr std::string_view kStoreFileName = "corvenly_local.sqlite3";
// The running instance's socket for deep links of later starts.
inline constexpr std::string_view kHandoverSocketName = "corvenly-desktop.sock";
inline constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

// True when some argument, the program path included, is exactly the option.
bool has_identity_option(std::span<const std::string> args);

// Arguments after the program path that begin "corvenly://" byte for byte
// and are valid UTF-8, whole and in order.
std::vector<std::string> collect_deep_links(std::span<const std::string> args);

// Unicode-trimmed, one optional "+", ASCII digits, at most 4,294,967,295.
std::optional<std::uint32_t> parse_pid_file(std::string_view text);

struct InstanceTools {
  process::Runner& runner;
  std::string ps = std::string(tools::kPs);
  std::string kill = std::string(tools::kKill);
  process::Limits ps_limits = tools::kPsLimits;
  process::Limits kill_limits = tools::kKillLimits;
};

// Asks the instance named in the pid file to terminate when its command
// name holds the product word. Never for 0, 1 or `own_pid`; every failure
// means no attempt. Does not wait for that instance to end. The pid it
// asked (whatever kill did), none when it did not ask.
std::optional<std::uint32_t> apply_newest_instance_rule(const std::filesystem::path& pid_file,
                                                        std::uint32_t own_pid, InstanceTools& tools);

// The instance the rule asked to end still runs past its wait (stopped, or
// its threads held by a hung mount): SIGKILL, when its command name still
// holds the product word. True when it was sent.
bool end_previous_instance(std::uint32_t pid, InstanceTools& tools);

// Writes the pid in decimal without a line end, replacing whatever is at
// the name (a link is replaced, never followed); errors are ignored.
void write_pid_file(const std::filesystem::path& pid_file, std::uint32_t pid);

// Writes the message and a line end to standard error, ends the tools the
// program's runner started, and ends the process with status 101, without
// the exit event.
[[noreturn]] void fatal(std::string_view message);

// The in-memory engine's error inside the fatal text: quoted, with quotes,
// backslashes and control characters escaped.
std::string quoted_error(std::string_view text);

// How long a start waits for the instance it asked to end to let go of the
// hand-over socket (and again once it was ended with SIGKILL), and for the
// running instance to take its links.
inline constexpr std::chrono::milliseconds kPreviousInstanceWait{2000};
inline constexpr std::chrono::milliseconds kHandoverWait{3000};

struct ShellDeps {
  std::vector<std::string> args;  // the whole command line
  identity::SupportDirLocation support;
  std::uint32_t own_pid = 0;
  platform::Backend* backend = nullptr;
  EngineFactory* engines = nullptr;
  UpdateDriver* updates = nullptr;
  platform::CommandHandler commands;
  InstanceTools* tools = nullptr;
  const assets::AssetTable* assets = nullptr;
  crypto::RandomSource* random = nullptr;
  // Runs on the main thread once the event loop and its exit events have
  // ended, before anything else: ends every tool the program started.
  std::function<void()> end_children;
  // Runs on the main thread once the event loop has ended, before the
  // application is torn down.
  std::function<void()> after_loop;
  // Deep links of later starts; null: none are handed over either way.
  platform::DeepLinkHandover* handover = nullptr;
  // Tests shorten them.
  std::chrono::milliseconds handover_wait = kHandoverWait;
  std::chrono::milliseconds previous_instance_wait = kPreviousInstanceWait;
};

// What a start does with its command-line deep links, or without any.
enum class LinkHandover {
  Delivered,    // the running instance took them, or took this start
                // without links while it prepares its store: this start ends
  Dropped,      // links no instance would take (over-long, another scheme):
                // dropped with a message on standard error, and this start
                // ends, leaving the running instance as it is
  StartHere,    // no private support folder, no instance listens, or a start
                // without links the running instance did not take: the
                // start goes on (queueing its links itself)
  TakeOver,     // an instance listens but did not take the links (stopped,
                // quitting, its queue full): the start keeps them and goes
                // on, and the newest-instance rule ends that instance
};
LinkHandover hand_over_deep_links(ShellDeps& deps);

struct PendingDeepLinks;
class StoreStatus;

// What this instance does with what later starts hand it, on the hand-over's
// thread: links go into the queue until a page has drained it (the window
// comes forward when it exists), then to the run-event handler as opened
// URLs; a start without links is taken while the store is being prepared
// (the window comes forward) and refused once it is open.
platform::HandoverTarget handover_target(std::shared_ptr<PendingDeepLinks> queue,
                                         std::shared_ptr<StoreStatus> status);

// The line written when a start's links could not be handed over.
inline constexpr std::string_view kLinksDropped =
    "Corvenly is already running and could not take the link it was opened with; the link was dropped.";

// Steps up to the hooks: the builder with the engine (its store opening),
// the deep-link queue, the update service and the store status registered,
// and the four hooks installed; the hand-over socket bound and served when
// the support folder is private. The newest-instance rule applies to a
// start without links, and to one whose links were not taken (`handover`
// TakeOver); an instance it asked to end that still holds the socket past
// its wait is ended with SIGKILL and its socket taken over. A
// store that cannot be opened at all, not even in memory, is fatal when the
// open ends.
platform::Builder prepare_shell(ShellDeps& deps, LinkHandover handover = LinkHandover::StartHere);

// Main thread, right after the build / once the loop has ended: lets the
// store status and the hand-over reach the application, then no more.
void bind_running_app(platform::AppHandle& app);
void release_running_app(platform::AppHandle& app);

// Runs `make` on a new thread with an 8 MiB stack and waits for it. A thread
// that cannot be created, or a failure on it, is fatal.
platform::AppConfig generate_config_on_thread(std::function<Result<platform::AppConfig>()> make);

// The whole start-up and the event loop; returns the exit code when the
// loop has ended (a store still being prepared stopped first), 0 at once
// when the deep links (or the start) were handed over, 1 at once when they
// were dropped. Fatal errors end the process with status 101.
int run_desktop_shell(ShellDeps& deps);

// The program: prints the identity line to `out` and returns 0 when the
// identity option is present; otherwise returns `start_shell()`.
int main_entry(std::span<const std::string> args, std::FILE* out, const std::function<int()>& start_shell);

}  // namespace corvenly::shell_commands
