// Starts a window program as a person would (a new process, its own process
// group) and times it from outside: from just before the spawn to its first
// finished page load, which the program reports as the phase mark
// "page-load" on standard error (CORVENLY_PHASE_LOG, set here). After a
// settling pause it reads the PSS of the program's whole process tree (UI,
// web and network processes), then ends the tree.
//
//   shell_launch_probe <settle ms> <program> [arguments...]
//
// Prints one line: "startup_ms=<ms> pss_kib=<KiB>", the PSS of each process
// as " pss:<ui or command name>=<KiB>", then every phase mark seen up to the
// load as " <name>=<ms since the spawn>" and, where the mark carries it, the
// CPU time the program had used as " cpu:<name>=<ms>". Exits 1 when
// no load was reported within 60 s or the program ended first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "probe_common.hpp"

extern char** environ;

namespace {

long long monotonic_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

double ms_between(long long from, long long to) { return static_cast<double>(to - from) / 1e6; }

// "corvenly-phase <name> <ns> [<cpu ns>]" -> (name, ns, cpu ns or -1);
// false for any other line.
bool parse_mark(const std::string& line, std::string& name, long long& ns, long long& cpu) {
  std::istringstream in(line);
  std::string tag;
  if (!(in >> tag >> name >> ns) || tag != "corvenly-phase" || ns <= 0) return false;
  if (!(in >> cpu)) cpu = -1;
  return true;
}

void end_tree(pid_t child) {
  const auto tree = probe::descendants(child);
  ::kill(-child, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-child, SIGKILL);
  for (pid_t pid : tree) ::kill(pid, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: shell_launch_probe <settle ms> <program> [arguments...]\n");
    return 2;
  }
  const int settle_ms = std::atoi(argv[1]);
  ::setenv("CORVENLY_PHASE_LOG", "1", 1);

  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  pid_t child = 0;
  const long long spawned_at = monotonic_ns();
  const int rc = posix_spawn(&child, argv[2], &actions, &attr, argv + 2, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(err[1]);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[2], std::strerror(rc));
    return 2;
  }

  std::vector<std::pair<std::string, double>> marks;
  std::vector<std::pair<std::string, double>> cpu_marks;  // the program's CPU ms at each mark
  std::vector<std::string> other_lines;
  std::string pending;
  long long loaded_at = 0;
  long long settle_until = 0;
  const long long give_up = spawned_at + 60'000'000'000LL;
  bool open = true;
  for (;;) {
    const long long now = monotonic_ns();
    const long long deadline = loaded_at ? settle_until : give_up;
    if (now >= deadline) break;
    if (!open) {
      if (!loaded_at) break;  // the program ended before its page loaded
      std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - now));
      continue;
    }
    pollfd fd{err[0], POLLIN, 0};
    const int timeout = static_cast<int>((deadline - now) / 1'000'000) + 1;
    if (::poll(&fd, 1, timeout) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(err[0], buffer, sizeof buffer);
    if (got <= 0) {
      open = false;
      continue;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      std::string name;
      long long ns = 0;
      long long cpu = -1;
      if (!parse_mark(line, name, ns, cpu)) {
        if (!loaded_at) other_lines.push_back(line);  // shown when no load comes
        if (other_lines.size() > 20) other_lines.erase(other_lines.begin());
        continue;
      }
      if (loaded_at) continue;
      marks.emplace_back(name, ms_between(spawned_at, ns));
      if (cpu >= 0) cpu_marks.emplace_back(name, static_cast<double>(cpu) / 1e6);
      if (name == "page-load") {
        loaded_at = ns;
        settle_until = monotonic_ns() + static_cast<long long>(settle_ms) * 1'000'000LL;
      }
    }
  }
  ::close(err[0]);

  if (!loaded_at) {
    int status = 0;
    const bool ended = ::waitpid(child, &status, WNOHANG) == child;
    end_tree(child);
    std::fprintf(stderr, "%s reported no finished page load (%s); its last lines:\n", argv[2],
                 !ended ? "still running"
                 : WIFEXITED(status) ? ("exit status " + std::to_string(WEXITSTATUS(status))).c_str()
                                     : ("signal " + std::to_string(WTERMSIG(status))).c_str());
    for (const auto& line : other_lines) std::fprintf(stderr, "  %s\n", line.c_str());
    return 1;
  }
  // The tree's PSS, and each process's by its command name.
  std::vector<std::pair<std::string, long long>> parts{{"ui", probe::pss_kib(child)}};
  long long pss = parts.front().second;
  for (pid_t pid : probe::descendants(child)) {
    const long long kib = probe::pss_kib(pid);
    pss += kib;
    parts.emplace_back(probe::command_name(pid), kib);
  }
  end_tree(child);
  std::printf("startup_ms=%.1f pss_kib=%lld", ms_between(spawned_at, loaded_at), pss);
  for (const auto& [name, kib] : parts) std::printf(" pss:%s=%lld", name.c_str(), kib);
  for (const auto& [name, ms] : marks) std::printf(" %s=%.1f", name.c_str(), ms);
  for (const auto& [name, ms] : cpu_marks) std::printf(" cpu:%s=%.1f", name.c_str(), ms);
  std::printf("\n");
  return 0;
}
