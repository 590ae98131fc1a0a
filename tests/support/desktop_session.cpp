/*
 * Builds a throwaway desktop out of environment variables, scratch files and child processes,
 * which programs started afterwards inherit. The home comes first, since the fake browser's files
 * are written below it. A session bus is then started and its address put in the environment,
 * where the keyring daemon and the dbus-send polling look for it. At the end, leftover processes
 * are found through /proc, killed and reaped.
 */
#include "support/desktop_session.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/process.hpp"
#include "support/files.hpp"

namespace corvenly::testing {

namespace fs = std::filesystem;

FreshHome::FreshHome() {
  std::string templ = (fs::temp_directory_path() / "corvenly-home-XXXXXX").string();
  // mkdtemp replaces the X's inside templ itself, so made points into that string and is valid
  // only while templ lives.
  const char* made = ::mkdtemp(templ.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = fs::canonical(made);
  ::setenv("HOME", path_.c_str(), 1);
  const std::pair<const char*, const char*> dirs[] = {{"XDG_DATA_HOME", ".local/share"},
                                                      {"XDG_CONFIG_HOME", ".config"},
                                                      {"XDG_CACHE_HOME", ".cache"},
                                                      {"XDG_RUNTIME_DIR", "run"}};
  for (const auto& [var, rel] : dirs) {
    const fs::path dir = path_ / rel;
    fs::create_directories(dir);
    // create_directories follows the umask, so the mode is set explicitly; a runtime folder is
    // expected to be 0700.
    fs::permissions(dir, fs::perms::owner_all);
    ::setenv(var, dir.c_str(), 1);
  }
  for (const char* var : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                          "XDG_SESSION_DESKTOP", "BROWSER"}) {
    ::unsetenv(var);
  }
}

FreshHome::~FreshHome() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path fake_browser_script() { return fs::path(CORVENLY_SOURCE_DIR) / "tests/support/fake_browser"; }

void FreshHome::use_fake_browser(const fs::path& program, const fs::path& log) {
  const std::string script = fake_browser_script().string();
  write_file(path_ / ".config/mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/https=corvenly-fake-browser.desktop\n"
             "x-scheme-handler/http=corvenly-fake-browser.desktop\n");
  write_file(path_ / ".local/share/applications/corvenly-fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nNoDisplay=true\n"
             "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n"
             "Exec=" + script + " %u\n");
  ::setenv("BROWSER", script.c_str(), 1);
  ::setenv("CORVENLY_FAKE_BROWSER_PROGRAM", program.c_str(), 1);
  ::setenv("CORVENLY_FAKE_BROWSER_LOG", log.c_str(), 1);
}

bool wait_for_bus_name(const std::string& name) {
  process::Spec spec;
  spec.program = "/usr/bin/dbus-send";
  spec.args = {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.NameHasOwner", "string:" + name};
  // A run that fails counts as no owner yet. The 100 sleeps of 50 ms make 5 s, and the runs' own
  // time comes on top.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto out = process::SystemRunner::instance().run(spec);
    if (out && out->success() && out->stdout_text.find("boolean true") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string SessionBus::start() {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) return "fork";
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died between fork and prctl, no death signal will come any more; a changed
    // parent pid shows that, and the child leaves by itself.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // With the parent's write end closed, a daemon that exits before printing (127 when exec fails)
  // gives end of file here, so the address stays empty instead of the read waiting forever.
  std::string address;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(fds[0]);
  if (address.empty()) return "dbus-daemon gave no address";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return "";
}

SessionBus::~SessionBus() {
  // pid_ is -1 before start() and after a failed fork, and kill(-1) would signal every process
  // this user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string start_unlocked_keyring() {
  process::Spec daemon;
  daemon.program = "/usr/bin/gnome-keyring-daemon";
  daemon.args = {"--unlock", "--daemonize", "--components=secrets"};
  daemon.stdin_data = "corvenly-test-password";
  const auto started = process::SystemRunner::instance().run(daemon);
  if (!started) return "gnome-keyring-daemon: " + started.error();
  if (!started->success()) return "gnome-keyring-daemon: " + process::stderr_message(*started);
  // The daemon may return before it owns its bus name; a lookup then would
  // activate a second, locked daemon that needs a prompt.
  if (!wait_for_bus_name("org.freedesktop.secrets")) return "the keyring never took its bus name";
  return "";
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    const auto stat = read_file(entry.path() / "stat");
    // A program name may itself hold spaces or brackets, so the fields are counted from the last
    // bracket: "42 (a) b) S 7" leaves " S 7", state S and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

void end_orphans() {
  // Killing a child can hand its own children to this process when it is a subreaper, so the list
  // is read afresh each round, until it is empty or 50 rounds have passed.
  for (int round = 0; round < 50; ++round) {
    const auto left = children_of(::getpid());
    if (left.empty()) return;
    for (const pid_t pid : left) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

}  // namespace corvenly::testing
