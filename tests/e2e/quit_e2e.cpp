// The real program quit by each road, under Xvfb, with a D-Bus session of
// the test's own whose Secret Service has stopped (SIGSTOP): the page's
// session read at start leaves the real secret-tool waiting for an answer
// that never comes. Whatever the road out (the menu's Quit, Quit twice,
// closing the window, SIGTERM, SIGHUP, the SIGTERM of a newer instance),
// the program ends as the menu ends it, and the secret-tool it started is
// ended and reaped with it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/xvfb.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

process::Output run(std::vector<std::string> command) {
  process::Spec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  auto out = process::SystemRunner::instance().run(spec);
  return out ? *out : process::Output{};
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Running, and not a zombie waiting for its parent.
bool alive(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

std::string command_name(pid_t pid) {
  std::string name = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// The program, started as a person starts it; it dies with the test.
class Program {
 public:
  Program() {
    const std::string path = std::string(CORVENLY_BINARY_DIR) + "/corvenly-desktop";
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::dup2(quiet, 2);
      ::execl(path.c_str(), "corvenly-desktop", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Program() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }

  // The secret-tool runs it started and still waits on.
  std::vector<pid_t> keyring_tools() const {
    std::vector<pid_t> tools;
    for (const pid_t child : testing::children_of(pid_)) {
      if (command_name(child) == "secret-tool") tools.push_back(child);
    }
    return tools;
  }

  // Its main window, once shown.
  std::string window() const {
    std::string id;
    wait_until(
        [&] {
          // --all: xdotool matches any one condition by default, and another
          // program's window would do.
          id = run({"/usr/bin/xdotool", "search", "--all", "--onlyvisible", "--pid", std::to_string(pid_), "--name",
                    "^Corvenly$"})
                   .stdout_text;
          return !id.empty();
        },
        60s);
    return id.substr(0, id.find('\n'));
  }

  // The exit status once it has ended within `limit`; killed and -1 past it.
  int wait_for_end(std::chrono::seconds limit) {
    int status = 0;
    const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    ended_ = true;
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      return -1;
    }
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// What a window manager sends when the person clicks the window's close
// button.
bool close_window(const std::string& id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(std::stoul(id));
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
  return sent != 0;
}

// Each of `keys` in turn, as the person presses them.
void press(const std::string& window, const std::vector<std::string>& keys) {
  run({"/usr/bin/xdotool", "windowfocus", "--sync", window});
  std::vector<std::string> command{"/usr/bin/xdotool", "key", "--clearmodifiers"};
  command.insert(command.end(), keys.begin(), keys.end());
  run(command);
}

// A session bus of the test's own, with a keyring that took its name and
// then stopped answering.
class StoppedKeyring {
 public:
  std::string start() {
    if (auto failed = bus_.start(); !failed.empty()) return failed;
    if (auto failed = testing::start_unlocked_keyring(); !failed.empty()) return failed;
    const auto owner = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
                            "string:org.freedesktop.secrets"});
    std::istringstream reply(owner.stdout_text.substr(owner.stdout_text.find("uint32") + 6));
    reply >> keyring_;
    if (keyring_ <= 0 || ::kill(keyring_, SIGSTOP) != 0) return "no keyring daemon to stop";
    return "";
  }
  ~StoppedKeyring() {
    if (keyring_ > 0) {
      ::kill(keyring_, SIGCONT);
      ::kill(keyring_, SIGKILL);
    }
  }

 private:
  testing::SessionBus bus_;
  pid_t keyring_ = -1;
};

class QuitE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Daemons started here, and what the program leaves behind, come back
    // to this process to be seen and reaped.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    static testing::Xvfb xvfb;
    if (!xvfb.start()) {
      setup_failure() = "Xvfb did not start";
      return;
    }
    static testing::FreshHome home;
    testing::set_window_test_environment();
    static StoppedKeyring keyring;
    setup_failure() = keyring.start();
  }
  static void TearDownTestSuite() { testing::end_orphans(); }
  static std::string& setup_failure() {
    static std::string failure;
    return failure;
  }
  void SetUp() override { ASSERT_EQ(setup_failure(), ""); }
};

// The program's secret-tool, waiting on the stopped keyring.
std::vector<pid_t> waiting_tools(const Program& program) {
  std::vector<pid_t> tools;
  wait_until([&] { return !(tools = program.keyring_tools()).empty(); }, 60s);
  return tools;
}

TEST_F(QuitE2E, EveryRoadOutEndsTheToolsTheProgramStarted) {
  struct Road {
    const char* name;
    std::function<void(Program&)> quit;
  };
  const Road roads[] = {
      {"the menu's Quit", [](Program& p) { press(p.window(), {"ctrl+q"}); }},
      {"Quit twice", [](Program& p) { press(p.window(), {"ctrl+q", "ctrl+q"}); }},
      {"closing the window", [](Program& p) { ASSERT_TRUE(close_window(p.window())); }},
      {"SIGTERM", [](Program& p) { ::kill(p.pid(), SIGTERM); }},
      {"SIGHUP", [](Program& p) { ::kill(p.pid(), SIGHUP); }},
      {"a newer instance's SIGTERM",
       [](Program&) {
         // The newest-instance rule: a start without links ends the one
         // named in the pid file. That newer one is quit in its turn.
         Program newer;
         const auto tools = waiting_tools(newer);
         ASSERT_FALSE(tools.empty()) << "the newer instance never read the keyring";
         ::kill(newer.pid(), SIGTERM);
         EXPECT_EQ(newer.wait_for_end(60s), 0);
         for (const pid_t tool : tools) EXPECT_FALSE(alive(tool)) << "the newer instance's secret-tool " << tool;
       }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.name);
    Program program;
    const auto tools = waiting_tools(program);
    ASSERT_FALSE(tools.empty()) << "the program never read the keyring";
    road.quit(program);
    const int status = program.wait_for_end(60s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    for (const pid_t tool : tools) EXPECT_FALSE(alive(tool)) << "secret-tool " << tool << " still runs";
    // What came back to us ended is reaped; the X server and the bus stay.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

}  // namespace
}  // namespace corvenly
