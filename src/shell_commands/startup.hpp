#pragma once
// Start-up: "--print-identity", or the shell: deep links from the command
// line handed to a running instance, the configuration on an 8 MiB thread
// while the display is opened, then the one instance claimed (its lock, the
// newest-instance rule, the pid file, the hand-over socket), the engine (its
// store opening on a thread of its own), state and hooks in their fixed
// order, the build and the event loop.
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
#include "platform/instance_lock.hpp"
#include "shell_commands/engine_seam.hpp"
#include "shell_commands/update_seam.hpp"

namespace corvenly::shell_commands {

inline constexpr std::string_view kIdentityOption = "--print-identity";
inline constexpr std::string_view kPidFileName = "corvenly-desktop.pid";
inline constexpr std::string_view kStoreFileName = "corvenly_local.sqlite3";
// The running instance's socket for deep links of later starts.
inline constexpr std::string_view kHandoverSocketName = "corvenly-desktop.sock";
// Held by the one instance for its life (platform::InstanceLock).
inline constexpr std::string_view kInstanceLockName = "corvenly-desktop.lock";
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
// name holds the product word and, when `listener` is known (the pid that
// listens on the hand-over socket, from its credentials), it is that one.
// Never for 0, 1 or `own_pid`; every failure means no attempt, and so does
// `before_asking` answering false (called once all else holds). Does not
// wait for that instance to end. The pid it asked (whatever kill did), none
// when it did not ask.
std::optional<std::uint32_t> apply_newest_instance_rule(const std::filesystem::path& pid_file,
                                                        std::uint32_t own_pid, InstanceTools& tools,
                                                        std::optional<std::uint32_t> listener = std::nullopt,
                                                        const std::function<bool()>& before_asking = {});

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

// How long a start waits for the instance it asked to end before it asks
// whether that instance still answers at all (when it still listens), for
// the running instance to take its links or answer, and in all for the
// instance lock while whoever holds it neither lets go nor takes the start
// (an instance on its way out).
inline constexpr std::chrono::milliseconds kPreviousInstanceWait{2000};
inline constexpr std::chrono::milliseconds kHandoverWait{3000};
inline constexpr std::chrono::milliseconds kInstanceWait{30000};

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
  // The one instance's lock in the support folder; null: a start of its
  // own (tests of other things).
  platform::InstanceLock* instance_lock = nullptr;
  // Tests shorten them.
  std::chrono::milliseconds handover_wait = kHandoverWait;
  std::chrono::milliseconds previous_instance_wait = kPreviousInstanceWait;
  std::chrono::milliseconds instance_wait = kInstanceWait;
};

// What a start does with its command-line deep links, or without any.
enum class LinkHandover {
  Delivered,    // the running instance took them, or took this start
                // without links while it prepares its store: this start ends
  Dropped,      // links no instance would take (over-long, another scheme):
                // dropped with a message on standard error, and this start
                // ends, leaving the running instance as it is
  StartHere,    // no private support folder, or no instance listens: the
                // start goes on (queueing its links itself)
  TakeOver,     // an instance listens but did not take the links, or this
                // start without links (up and running, stopped, its queue
                // full): the start keeps them and goes on, and the
                // newest-instance rule ends that instance
};
// `listener`, when given, is set to the pid of the instance that listened
// (none when none could be asked).
LinkHandover hand_over_deep_links(ShellDeps& deps, std::optional<std::uint32_t>* listener = nullptr);

// What a start that has its display is, for the one instance.
enum class InstanceClaim {
  Instance,    // it holds the instance lock, the pid file names it, the
               // socket is bound under the lock: it goes on
  OnItsOwn,    // no lock to take (no private support folder, none given):
               // it goes on, as a start of its own
  HandedOver,  // another start became the instance meanwhile and took this
               // one's links (a start without links just ends), or the
               // instance took this start when asked to make way: it ends
  GaveUp,      // the instance neither made way nor took the links within
               // the instance wait (on its way out for that long), they
               // break the rules, or no lock at all can be had: it ends,
               // saying so on standard error
};
// Takes the instance lock. Held by another, or by nobody while a process
// listens without it (a build from before the lock): a start the running
// instance did not take (TakeOver) asks it to end by the newest-instance
// rule, a start without links asking it first to make way, and ends it
// with SIGKILL when it still listens past the previous-instance wait and
// does not answer within the hand-over wait (stopped, hung); one that
// answers is waited for. Any start then waits for the lock, handing over to
// a listener that is not the one it asked (a start that won the lock
// meanwhile). Once it holds the lock and nobody else listens: the socket
// is bound, the backend takes the quit signals and the pid file is written.
InstanceClaim claim_instance(ShellDeps& deps, LinkHandover handover,
                             std::optional<std::uint32_t> listener = std::nullopt);

struct PendingDeepLinks;
class StoreStatus;

// What this instance does with what later starts hand it, on the hand-over's
// thread: links go into the queue until a page has drained it (the window
// comes forward when it exists), then to the run-event handler as opened
// URLs, but for kMadeWayFor after it made way; a start without links is
// taken (the window comes forward) while the store is being prepared, while
// a link waits for a page and while a sign-in one began may be under way
// (PendingDeepLinks::holds_sign_in), and refused otherwise.
platform::HandoverTarget handover_target(std::shared_ptr<PendingDeepLinks> queue,
                                         std::shared_ptr<StoreStatus> status);
// How long an instance that made way takes no links: the start it made way
// for ends it well within its own wait.
inline constexpr std::chrono::milliseconds kMadeWayFor = kInstanceWait;
// Whether this instance makes way for a start without links that is about
// to end it: not while it would take that start (the window comes forward
// instead); once it does, it takes no links for kMadeWayFor.
platform::MakeWayTarget make_way_target(std::shared_ptr<PendingDeepLinks> queue,
                                        std::shared_ptr<StoreStatus> status);

// The line written when a start's links could not be handed over.
inline constexpr std::string_view kLinksDropped =
    "Corvenly is already running and could not take the link it was opened with; the link was dropped.";
// The line begun when no lock at all can be had in the support folder
// (" (<the system's text>)." follows); nobody listened there, so the start
// does not run.
inline constexpr std::string_view kNoInstanceLock =
    "Corvenly could not start: it cannot make sure that it runs only once on this computer";
// The line written when a start without links could neither become the
// instance nor reach it.
inline constexpr std::string_view kInstanceDidNotAnswer =
    "Corvenly is already running and did not make way for this start; try again in a moment.";

// Steps up to the hooks, once the instance is claimed: the pid file, the
// builder with the engine (its store opening), the deep-link queue, the
// update service and the store status registered, and the four hooks
// installed; the hand-over socket (bound now when the claim did not) served
// when the support folder is private. A store that cannot be opened at
// all, not even in memory, is fatal when the open ends.
platform::Builder prepare_shell(ShellDeps& deps);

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
// were dropped or the start gave up. Fatal errors (no display among them)
// end the process with status 101; none acts on another instance.
int run_desktop_shell(ShellDeps& deps);

// The program: prints the identity line to `out` and returns 0 when the
// identity option is present; otherwise returns `start_shell()`.
int main_entry(std::span<const std::string> args, std::FILE* out, const std::function<int()>& start_shell);

}  // namespace corvenly::shell_commands
