#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "common/text.hpp"
#include "common/unique_fd.hpp"

extern char** environ;

namespace corvenly::process {
namespace {

using Clock = std::chrono::steady_clock;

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

// The tool's name as the person knows it: the last part of its path.
std::string tool_name(const std::string& program) {
  const auto name = std::filesystem::path(program).filename().string();
  return name.empty() ? program : name;
}

// Whether the child has ended, without reaping it.
bool has_ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// Why a run stopped reading before its child ended by itself.
enum class Stop { None, Deadline, Cap, Failed, HandedOver, Unwanted };

// What a child that has ended still says is read for this long at most: a
// child of its own left running may hold the pipes open for good.
constexpr std::chrono::milliseconds kDrainAfterEnd{250};

}  // namespace

// The children started and not yet reaped, each with whether the quit
// ended it. A child leaves the list before it is reaped, so its pid is
// never signalled once the system may give it to another process. A plain
// mutex, for the condition the quit waits on; nothing inside throws but
// the list's allocation, which happens before the child starts.
struct SystemRunner::Children {
  mutable std::mutex mutex;
  std::condition_variable emptied;
  bool closed = false;
  std::map<pid_t, bool> live;
};

SystemRunner::SystemRunner() : children_(std::make_shared<Children>()) {}

SystemRunner::~SystemRunner() { end_children(); }

std::size_t SystemRunner::running() const {
  const std::lock_guard lock(children_->mutex);
  return children_->live.size();
}

void SystemRunner::end_children(std::chrono::milliseconds wait) {
  std::unique_lock lock(children_->mutex);
  children_->closed = true;
  for (auto& [pid, ended] : children_->live) {
    if (ended) continue;
    ended = true;
    ::kill(pid, SIGKILL);
  }
  children_->emptied.wait_for(lock, wait, [this] { return children_->live.empty(); });
}

std::expected<Output, Failure> Runner::run_noting_start(const Spec& spec) {
  auto out = run(spec);
  if (!out) return std::unexpected(Failure{std::move(out).error(), true});
  return std::move(*out);
}

Result<Output> SystemRunner::run(const Spec& spec) {
  bool started = false;
  return run_once(spec, started);
}

std::expected<Output, Failure> SystemRunner::run_noting_start(const Spec& spec) {
  bool started = false;
  auto out = run_once(spec, started);
  if (!out) return std::unexpected(Failure{std::move(out).error(), started});
  return std::move(*out);
}

Result<Output> SystemRunner::run_once(const Spec& spec, bool& started) {
  ignore_sigpipe_once();
  const std::string name = tool_name(spec.program);
  const Limits& limits = spec.limits;
  UniqueFd in_r, in_w, out_r, out_w, err_r, err_w;
  if (!spec.inherit_output) {
    CORVENLY_TRY_VOID(make_pipe(out_r, out_w));
    CORVENLY_TRY_VOID(make_pipe(err_r, err_w));
  }
  if (spec.stdin_data) CORVENLY_TRY_VOID(make_pipe(in_r, in_w));

  FileActions fa;
  if (spec.stdin_data) {
    posix_spawn_file_actions_adddup2(&fa.actions, in_r.get(), 0);
  } else if (spec.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa.actions, spec.stdin_fd, 0);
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

  const auto started_at = Clock::now();
  pid_t pid = -1;
  {
    // Started and listed in one step, so the quit misses none.
    // The list's entry is made first: once the child runs, nothing may fail.
    std::map<pid_t, bool> entry{{0, false}};
    std::lock_guard lock(children_->mutex);
    if (children_->closed) return fail(name + " was not started: the program is quitting");
    pid = CORVENLY_TRY(spawn(spec, fa, 0));
    started = true;
    auto node = entry.extract(entry.begin());
    node.key() = pid;
    children_->live.insert(std::move(node));
  }
  const auto deadline_at = started_at + limits.deadline;
  // Readable once the child has ended; without it (an old kernel), a short
  // tick checks instead.
  // (glibc 2.36's own declaration lacks C linkage, so the call is direct.)
  UniqueFd ended_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  in_r.reset();
  out_w.reset();
  err_w.reset();

  Output out;
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = spec.stdin_data ? *spec.stdin_data : empty;
  if (spec.stdin_data && input.empty()) in_w.reset();
  if (in_w.get() >= 0) ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);

  Stop stop = Stop::None;
  int poll_error = 0;
  bool child_ended = false;
  // Once the child has ended: when reading stops, whatever still holds the
  // pipes.
  auto drained_at = deadline_at;
  const auto handed_over_at =
      spec.handed_over_after ? started_at + *spec.handed_over_after : Clock::time_point::max();
  std::size_t dropped_out = 0, dropped_err = 0;
  auto watch_at = spec.still_wanted ? started_at + spec.watch_every : Clock::time_point::max();
  char buf[65536];
  while (out_r.get() >= 0 || err_r.get() >= 0 || in_w.get() >= 0 || !child_ended) {
    const auto now = Clock::now();
    if (child_ended && now >= drained_at) break;
    if (now >= deadline_at) {
      stop = Stop::Deadline;
      break;
    }
    if (!child_ended && now >= handed_over_at) {
      stop = Stop::HandedOver;
      break;
    }
    if (!child_ended && now >= watch_at) {
      watch_at = now + spec.watch_every;
      if (!spec.still_wanted(pid)) {
        stop = Stop::Unwanted;
        break;
      }
    }
    const auto next = std::min({deadline_at, child_ended ? drained_at : deadline_at, handed_over_at,
                                child_ended ? deadline_at : watch_at});
    auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    pollfd fds[4];
    int n = 0;
    int idx_out = -1, idx_err = -1, idx_in = -1, idx_end = -1;
    if (out_r.get() >= 0) { idx_out = n; fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_r.get() >= 0) { idx_err = n; fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_w.get() >= 0) { idx_in = n; fds[n++] = {in_w.get(), POLLOUT, 0}; }
    if (!child_ended) {
      if (ended_fd.get() >= 0) {
        idx_end = n;
        fds[n++] = {ended_fd.get(), POLLIN, 0};
      } else {
        wait_ms = std::min<decltype(wait_ms)>(wait_ms, 20);
      }
    }
    const int ready = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<decltype(wait_ms)>(wait_ms, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      poll_error = errno;
      stop = Stop::Failed;
      break;
    }
    if (!child_ended) {
      child_ended = idx_end >= 0 ? fds[idx_end].revents != 0 : has_ended(pid);
      if (child_ended) {
        drained_at = std::min(deadline_at, Clock::now() + kDrainAfterEnd);
        // Nobody of its own is owed the rest of its input.
        in_w.reset();
        idx_in = -1;
      }
    }
    // Returns false when the stream is over its cap and the run must stop.
    auto drain = [&](int idx, UniqueFd& fd, std::string& sink, std::size_t& dropped) {
      if (idx < 0 || fds[idx].revents == 0) return true;
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        const auto size = static_cast<std::size_t>(got);
        const std::size_t room = limits.output_cap - std::min(limits.output_cap, sink.size());
        if (size > room && limits.over_cap == OverCap::Fail) return false;
        sink.append(buf, std::min(size, room));
        dropped += size - std::min(size, room);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
      return true;
    };
    if (!drain(idx_out, out_r, out.stdout_text, dropped_out) ||
        !drain(idx_err, err_r, out.stderr_text, dropped_err)) {
      stop = Stop::Cap;
      break;
    }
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

  if (stop == Stop::HandedOver) {
    out.handed_over = true;
    // The launcher stays listed, so the quit ends it, until a thread of its
    // own has seen it end (or ended it at its deadline) and reaps it.
    auto reap = [children = children_, pid, deadline_at, ended = std::make_shared<UniqueFd>(std::move(ended_fd)),
                 told = spec.after_handover] {
      while (!has_ended(pid)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_at - Clock::now()).count();
        if (left <= 0) break;
        pollfd ready{ended->get(), POLLIN, 0};
        if (ended->get() < 0) {
          ::poll(nullptr, 0, static_cast<int>(std::min<decltype(left)>(left, 20)));
        } else {
          ::poll(&ready, 1, static_cast<int>(std::min<decltype(left)>(left, 60'000)));
        }
      }
      bool ended_here = false;
      {
        std::lock_guard lock(children->mutex);
        auto entry = children->live.find(pid);
        ended_here = entry->second;
        if (!has_ended(pid) && !entry->second) {
          ::kill(pid, SIGKILL);
          ended_here = true;
        }
        children->live.erase(entry);
      }
      int status = 0;
      pid_t reaped = -1;
      while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
      }
      {
        std::lock_guard lock(children->mutex);
        if (children->live.empty()) children->emptied.notify_all();
      }
      if (told && !ended_here && reaped == pid) {
        Output out;
        out.exited = WIFEXITED(status);
        out.exit_code = out.exited ? WEXITSTATUS(status) : -1;
        out.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        told(out);
      }
    };
    try {
      std::thread(reap).detach();
    } catch (...) {
      // No thread to wait with: the launcher is ended and reaped now.
      {
        std::lock_guard lock(children_->mutex);
        auto entry = children_->live.find(pid);
        if (!entry->second) ::kill(pid, SIGKILL);
        entry->second = true;
      }
      reap();
    }
    return out;
  }
  bool ended_at_quit = false;
  {
    std::lock_guard lock(children_->mutex);
    auto entry = children_->live.find(pid);
    if (stop != Stop::None && !entry->second) ::kill(pid, SIGKILL);
    ended_at_quit = entry->second;
    children_->live.erase(entry);
  }
  in_w.reset();
  out_r.reset();
  err_r.reset();
  int status = 0;
  pid_t reaped = -1;
  while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  const int wait_error = errno;
  {
    std::lock_guard lock(children_->mutex);
    if (children_->live.empty()) children_->emptied.notify_all();
  }
  if (ended_at_quit) return fail(name + " was stopped: the program is quitting");
  if (stop == Stop::Deadline) {
    return fail(name + " did not finish within " + describe_duration(limits.deadline) + " and was stopped");
  }
  if (stop == Stop::Cap) {
    return fail(name + " wrote more than " + describe_size(limits.output_cap) + " and was stopped");
  }
  if (stop == Stop::Failed) return fail(std::strerror(poll_error));
  if (reaped < 0) return fail(std::strerror(wait_error));
  out.unwanted = stop == Stop::Unwanted;
  if (WIFEXITED(status)) {
    out.exited = true;
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  if (dropped_out + dropped_err > 0) {
    out.dropped = name + " wrote more than " + describe_size(limits.output_cap) + "; the rest was dropped";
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
  // Never destroyed: the program ends its children at quit, and threads
  // still running a tool then must not find the runner gone.
  static SystemRunner* runner = new SystemRunner;
  return *runner;
}

std::string stderr_message(const Output& out) {
  std::string message(text::trim(text::lossy_utf8(out.stderr_text)));
  if (out.dropped.empty()) return message;
  return message.empty() ? out.dropped : message + " (" + out.dropped + ")";
}

std::string describe_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 != 0) return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
  const auto s = ms / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

std::string describe_size(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024;
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace corvenly::process
