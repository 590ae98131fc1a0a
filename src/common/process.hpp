#pragma once
// The one process runner: posix_spawn of an absolute path, arguments one by
// one (no shell), descriptors above 2 closed in the child, standard input
// optional, standard output and standard error read together with poll (or
// all three left to the child as ours).
// SIGPIPE is ignored process-wide once the runner is first used.
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvenly::process {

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
};

struct Output {
  bool exited = false;   // false: ended by a signal
  int exit_code = -1;    // valid when exited
  int signal = 0;        // valid when !exited
  std::string stdout_text;
  std::string stderr_text;
  bool success() const { return exited && exit_code == 0; }
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Runs to completion. Fails only when the program cannot be started (the
  // system's error text); a non-zero exit is a successful run.
  virtual Result<Output> run(const Spec& spec) = 0;
};

class SystemRunner final : public Runner {
 public:
  Result<Output> run(const Spec& spec) override;
  static SystemRunner& instance();
};

// Starts the program in a session of its own and returns without waiting:
// standard input /dev/null, output to our own streams, descriptors above 2
// closed. The child is reaped in the background when it ends. Fails only
// when it cannot be started (the system's error text).
Result<void> start_detached(const Spec& spec);

// Standard error as the documents use it in messages: invalid UTF-8
// replaced, Unicode white space trimmed.
std::string stderr_message(const Output& out);

}  // namespace corvenly::process
