// Starts a window program as a person would (a new process, its own process
// group) and times it from outside: from just before the spawn to its first
// finished page load, which the program reports as the phase mark
// "page-load" on standard error (CORVENLY_PHASE_LOG, set here), and to the
// first render of the page's frame, seen on the X display. Once the start
// has settled, it reads the PSS of the program's whole process tree (UI,
// web and network processes), then ends the tree. Settled: the tree used
// under a tenth of one core over the last <settle ms>, counted from the
// load and the render; on a loaded machine the page's boot reads run on
// well past a fixed pause. At most 30 s.
//
// The frame's first render is the first look (every 2 ms) at which the
// program's window shows the navigation rail's right edge: a column of the
// frame's border colour (#dedad0, or #2e2d31 in the dark theme) at half and
// three quarters of the window's height, in its left third. The boot screen
// before it is one colour there. The pixels are read back from the X server
// (XGetImage), so the frame has been drawn into the window, not only laid
// out.
//
//   shell_launch_probe <settle ms> <program> [arguments...]
//
// Prints one line: "startup_ms=<ms> render_ms=<ms> pss_kib=<KiB>
// settled_ms=<ms from the later of load and render to the PSS>", the PSS of
// each process as " pss:<ui or command name>=<KiB>", then every phase mark
// seen up to the load and the render (the render as the mark
// "first-render") as " <name>=<ms since the spawn>" and, where the mark
// carries it, the CPU time the program had used as " cpu:<name>=<ms>".
// Exits 1 when no load or no render came within 60 s or the program ended
// first.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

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

// The frame's first render on the X display: the program's largest viewable
// top-level window (by _NET_WM_PID) shows the rail's edge.
class FrameWatch {
 public:
  FrameWatch() : display_(XOpenDisplay(nullptr)) {
    if (display_ != nullptr) {
      pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
      // A window may go away between two requests; that is a miss, not an end.
      XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
  }
  ~FrameWatch() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  FrameWatch(const FrameWatch&) = delete;
  FrameWatch& operator=(const FrameWatch&) = delete;

  bool usable() const { return display_ != nullptr; }

  bool rendered(pid_t pid) {
    if (window_ == 0) window_ = find_window(pid);
    if (window_ == 0) return false;
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, window_, &attributes) || attributes.map_state != IsViewable) return false;
    const int width = attributes.width / 3;
    if (width < 1 || attributes.height < 4) return false;
    std::vector<char> edge(static_cast<std::size_t>(width), 1);
    for (const int y : {attributes.height / 2, attributes.height * 3 / 4}) {
      XImage* row = XGetImage(display_, window_, 0, y, static_cast<unsigned>(width), 1, AllPlanes, ZPixmap);
      if (row == nullptr) return false;
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(row, x, 0) & 0xffffffUL;
        if (pixel != kBorderLight && pixel != kBorderDark) edge[static_cast<std::size_t>(x)] = 0;
      }
      XDestroyImage(row);
    }
    for (char at : edge) {
      if (at) return true;
    }
    return false;
  }

 private:
  static constexpr unsigned long kBorderLight = 0xdedad0;  // --border of app/src/frame/frame.css
  static constexpr unsigned long kBorderDark = 0x2e2d31;

  Window find_window(pid_t pid) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count)) return 0;
    Window best = 0;
    long best_area = 0;
    for (unsigned i = 0; i < count; ++i) {
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, children[i], pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                             &after, &data) != Success) {
        continue;
      }
      const bool ours = data != nullptr && items == 1 && format == 32 &&
                        static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
      if (data != nullptr) XFree(data);
      XWindowAttributes attributes{};
      if (!ours || !XGetWindowAttributes(display_, children[i], &attributes) || attributes.map_state != IsViewable) {
        continue;
      }
      const long area = static_cast<long>(attributes.width) * attributes.height;
      if (area > best_area) {
        best = children[i];
        best_area = area;
      }
    }
    if (children != nullptr) XFree(children);
    // The window is kept once it is big enough to hold the page.
    return best_area >= 400L * 300L ? best : 0;
  }

  Display* display_;
  Atom pid_atom_ = 0;
  Window window_ = 0;
};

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
  FrameWatch frame;
  if (!frame.usable()) {
    std::fprintf(stderr, "shell_launch_probe: cannot open the X display\n");
    return 2;
  }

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
  long long rendered_at = 0;
  long long settle_until = 0;
  const long long give_up = spawned_at + 60'000'000'000LL;
  bool open = true;
  for (;;) {
    long long now = monotonic_ns();
    if (!rendered_at && frame.rendered(child)) {
      rendered_at = now = monotonic_ns();
      marks.emplace_back("first-render", ms_between(spawned_at, rendered_at));
      if (loaded_at) settle_until = now + static_cast<long long>(settle_ms) * 1'000'000LL;
    }
    const bool seen = loaded_at && rendered_at;
    const long long deadline = seen ? settle_until : give_up;
    if (now >= deadline) break;
    if (!open) {
      if (!seen) break;  // the program ended before its page loaded and showed the frame
      std::this_thread::sleep_for(std::chrono::nanoseconds(deadline - now));
      continue;
    }
    pollfd fd{err[0], POLLIN, 0};
    // Looking at the window every 2 ms until the frame is drawn.
    const int timeout = rendered_at ? static_cast<int>((deadline - now) / 1'000'000) + 1 : 2;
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
      if (loaded_at && rendered_at) continue;
      marks.emplace_back(name, ms_between(spawned_at, ns));
      if (cpu >= 0) cpu_marks.emplace_back(name, static_cast<double>(cpu) / 1e6);
      if (name == "page-load" && !loaded_at) {
        loaded_at = ns;
        if (rendered_at) settle_until = monotonic_ns() + static_cast<long long>(settle_ms) * 1'000'000LL;
      }
    }
  }
  // Until the tree is quiet: CPU over the last settle_ms under a tenth of
  // a core. Standard error is drained meanwhile, so the program never
  // blocks on it.
  long long settled_at = monotonic_ns();
  if (loaded_at && rendered_at) {
    const long long tick_ns = 1'000'000'000LL / ::sysconf(_SC_CLK_TCK);
    const long long window_ns = std::max(1, settle_ms) * 1'000'000LL;
    const long long stop = std::max(loaded_at, rendered_at) + 30'000'000'000LL;
    std::vector<std::pair<long long, long long>> samples;  // (time, ticks)
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    for (;;) {
      const long long now = monotonic_ns();
      samples.emplace_back(now, probe::tree_cpu_ticks(child));
      std::size_t first = 0;
      while (first + 1 < samples.size() && now - samples[first + 1].first >= window_ns) ++first;
      if (now - samples[first].first >= window_ns &&
          (samples.back().second - samples[first].second) * tick_ns * 10 < now - samples[first].first) {
        break;
      }
      if (now >= stop) break;
      char buffer[4096];
      while (::read(err[0], buffer, sizeof buffer) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    settled_at = monotonic_ns();
  }
  ::close(err[0]);

  if (!loaded_at || !rendered_at) {
    int status = 0;
    const bool ended = ::waitpid(child, &status, WNOHANG) == child;
    end_tree(child);
    std::fprintf(stderr, "%s %s (%s); its last lines:\n", argv[2],
                 !loaded_at ? "reported no finished page load" : "never showed the frame",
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
  std::printf("startup_ms=%.1f render_ms=%.1f pss_kib=%lld settled_ms=%.1f", ms_between(spawned_at, loaded_at),
              ms_between(spawned_at, rendered_at), pss, ms_between(std::max(loaded_at, rendered_at), settled_at));
  for (const auto& [name, kib] : parts) std::printf(" pss:%s=%lld", name.c_str(), kib);
  for (const auto& [name, ms] : marks) std::printf(" %s=%.1f", name.c_str(), ms);
  for (const auto& [name, ms] : cpu_marks) std::printf(" cpu:%s=%.1f", name.c_str(), ms);
  std::printf("\n");
  return 0;
}
