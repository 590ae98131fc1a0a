#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace corvenly::process {
namespace {

void ignore_sigpipe_once() {
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

Result<void> make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return ok();
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

// SIGPIPE back to default and no blocked signals in the child, whatever the parent set.
Result<pid_t> spawn(const Spec& spec, const FileActions& fa, short extra_flags) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&attr, &no_mask);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const bool search = spec.program.find('/') == std::string::npos;
  const int rc = search ? ::posix_spawnp(&pid, spec.program.c_str(), &fa.actions, &attr,
                                         argv.data(), environ)
                        : ::posix_spawn(&pid, spec.program.c_str(), &fa.actions, &attr,
                                        argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(std::strerror(rc));
  return pid;
}

}  // namespace

Result<Output> SystemRunner::run(const Spec& spec) {
  ignore_sigpipe_once();
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!spec.inherit_output) {
    CORVENLY_TRY_VOID(make_pipe(out_r, out_w));
    CORVENLY_TRY_VOID(make_pipe(err_r, err_w));
  }
  if (spec.stdin_data) CORVENLY_TRY_VOID(make_pipe(in_r, in_w));

  FileActions fa;
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa.actions, in_r.get(), 0);
  } else if (!spec.inherit_input) {
    posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (!spec.inherit_output) {
    posix_spawn_file_actions_adddup2(&fa.actions, out_w.get(), 1);
    posix_spawn_file_actions_adddup2(&fa.actions, err_w.get(), 2);
  }
  if (spec.working_dir) {
    posix_spawn_file_actions_addchdir_np(&fa.actions, spec.working_dir->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  const pid_t pid = CORVENLY_TRY(spawn(spec, fa, 0));

  in_r.reset();
  out_w.reset();
  err_w.reset();

  Output out;
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = spec.stdin_data ? *spec.stdin_data : empty;
  if (spec.stdin_data && input.empty()) in_w.reset();
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0) {
    pollfd fds[3];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1;
    if (out_r.get() >= 0) { idx_out = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { idx_err = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.get() >= 0) { idx_in = n; fds[n++] = {in_w.get(), POLLOUT, 0}; }
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink) {
      if (idx < 0 || fds[idx].revents == 0) return;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(idx_out, out_r, out.stdout_text);
    drain(idx_err, err_r, out.stderr_text);
    if (idx_in >= 0 && fds[idx_in].revents != 0) {
      const ssize_t put = ::write(in_w.get(), input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<std::size_t>(put);
        if (written == input.size()) in_w.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        in_w.reset();  // the child closed its input early
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(std::strerror(errno));
  }
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

Result<void> start_detached(const Spec& spec) {
  FileActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&fa.actions, spec.working_dir->c_str());
  posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);

  const pid_t pid = CORVENLY_TRY(spawn(spec, fa, POSIX_SPAWN_SETSID));
  // Without a reaper thread the child stays a zombie until we exit.
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
  return ok();
}

SystemRunner& SystemRunner::instance() {
  static SystemRunner runner;
  return runner;
}

std::string stderr_message(const Output& out) {
  return std::string(text::trim(text::lossy_utf8(out.stderr_text)));
}

}  // namespace corvenly::process
