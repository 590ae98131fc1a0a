#pragma once
// The one process runner: posix_spawn of an absolute path, arguments one by
// one (no shell), descriptors above 2 closed in the child, standard input
// optional, standard output and standard error read together with poll (or
// all three left to the child as ours). Every run has a deadline and a cap
// on what the child may say; once the child has ended, what its own
// children still hold open is read for a short drain only. The runner keeps
// a list of the children it started and ends them all at quit.
// SIGPIPE is ignored process-wide once the runner is first used.
#include <chrono>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvenly::process {

// What happens when a child says more than the cap on one stream.
enum class OverCap {
  Fail,  // the child is ended and the run fails
  Drop,  // the first `output_cap` bytes are kept, the rest read and dropped
};

// Each call site of the program gives the limits that fit its tool (see
// tool_paths.hpp); tests pass short ones. The defaults bound what tests and
// benchmarks run for themselves.
struct Limits {
  // Past it the child is ended and the run fails.
  std::chrono::milliseconds deadline{std::chrono::seconds(120)};
  // Bytes kept of standard output, and apart of standard error.
  std::size_t output_cap = 64 * 1024 * 1024;
  OverCap over_cap = OverCap::Fail;
};

struct Output;

struct Spec {
  std::string program;                 // absolute path, or a bare name searched on PATH
  std::vector<std::string> args;       // argv[1..]
  std::optional<std::string> stdin_data;  // nullopt: /dev/null, or ours with inherit_input
  std::optional<std::string> working_dir;
  // True: the child writes to our own standard output and error, which are
  // then not captured (for launchers whose background children would keep
  // a pipe open long after the launcher ends).
  bool inherit_output = false;
  // True (without stdin_data): the child reads our own standard input
  // instead of /dev/null.
  bool inherit_input = false;
  Limits limits;
  // An open descriptor of ours (without stdin_data) the child reads as its
  // standard input, from where its offset stands; it stays ours.
  int stdin_fd = -1;
  // A launcher (xdg-open handing a URL or a folder over): still running this
  // long after its start, it has handed over, and the run returns then with
  // `handed_over` (no status; its streams are not read any more). The child
  // stays the runner's: reaped when it ends, ended at its deadline or at
  // quit. Only the child is ended, never what it started.
  std::optional<std::chrono::milliseconds> handed_over_after;
  // With handed_over_after: told once, on the reaper's thread, how a
  // launcher that had handed over ended by itself (not when the runner
  // ended it at its deadline or at quit). It must not wait for the caller.
  std::function<void(const Output&)> after_handover;
  // Asked every `watch_every` while the child runs, on the caller's thread,
  // with the child's process id: false ends the child, and the run answers
  // its Output with `unwanted` (what it said until then kept).
  std::function<bool(pid_t)> still_wanted;
  std::chrono::milliseconds watch_every{std::chrono::seconds(1)};
};

struct Output {
  bool exited = false;   // false: ended by a signal
  int exit_code = -1;    // valid when exited
  int signal = 0;        // valid when !exited
  std::string stdout_text;
  std::string stderr_text;
  // With OverCap::Drop, what was dropped in words ("tar wrote more than
  // 64 KiB; the rest was dropped"); empty when nothing was.
  std::string dropped;
  // Still running past Spec::handed_over_after: no status yet.
  bool handed_over = false;
  // Ended because Spec::still_wanted answered false.
  bool unwanted = false;
  bool success() const { return exited && exit_code == 0; }
};

// A run that failed, and whether its program had been started: one ended
// at its deadline, at its cap or by the quit may have done its work first
// (a keyring's daemon finishes a call that reached it).
struct Failure {
  std::string text;
  bool started = false;
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs to completion (or until a launcher has handed over). Fails when
  // the program cannot be started (the system's error text), when it runs
  // past its deadline or says more than its cap with OverCap::Fail (ended
  // first; the text says which), and when the program quits meanwhile
  // (ended). A non-zero exit is a successful run.
  virtual Result<Output> run(const Spec& spec) = 0;
  // The same, a failure telling whether the program had been started. By
  // default every failure counts as started: it may have done its work.
  virtual std::expected<Output, Failure> run_noting_start(const Spec& spec);
};

class SystemRunner final : public Runner {
 public:
  SystemRunner();
  // Ends what still runs, as end_children does.
  ~SystemRunner() override;
  SystemRunner(const SystemRunner&) = delete;
  SystemRunner& operator=(const SystemRunner&) = delete;

  Result<Output> run(const Spec& spec) override;
  std::expected<Output, Failure> run_noting_start(const Spec& spec) override;

  // At quit, any thread: refuses every later run, ends (SIGKILL) every child
  // this runner started that has not been reaped, and waits at most `wait`
  // for the runs to reap them. Calls after the first only wait.
  void end_children(std::chrono::milliseconds wait = std::chrono::seconds(2));

  // Children started and not yet reaped.
  std::size_t running() const;

  // The program's runner: every tool of the release program runs on it.
  static SystemRunner& instance();

 private:
  struct Children;
  // `started` turns true once the child runs.
  Result<Output> run_once(const Spec& spec, bool& started);
  // Shared with the reapers of launchers that handed over.
  std::shared_ptr<Children> children_;
};

// Starts the program in a session of its own and returns without waiting:
// standard input /dev/null, output to our own streams, descriptors above 2
// closed. It is meant to outlive us (a relaunch, a page in the browser):
// neither a deadline nor the end at quit applies. The child is reaped in
// the background when it ends. Fails only when it cannot be started (the
// system's error text).
Result<void> start_detached(const Spec& spec);

// Standard error as the documents use it in messages: invalid UTF-8
// replaced, Unicode white space trimmed, and what was dropped past the cap
// said after it.
std::string stderr_message(const Output& out);

// "10 seconds", "1 second", "250 milliseconds"; "64 KiB", "4 MiB", "100 bytes".
std::string describe_duration(std::chrono::milliseconds d);
std::string describe_size(std::size_t bytes);

}  // namespace corvenly::process
