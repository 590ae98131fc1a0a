// The real program started as a person starts it (a click on a sign-in
// link, the icon, a terminal without a display, a start quit at once),
// alone and several at once, against no instance, a healthy one, a stopped
// one (SIGSTOP), one that holds no lock (a build from before the lock),
// something at the hand-over socket's or the lock's name, with the support
// folder read-only and on a file system without flock. After each row
// exactly one instance runs, with its window (none where every start was
// asked to quit or could not start), every link is in that instance's page
// or its start said it was dropped, and a window the person used closed
// only for another.
//
// Every start runs with a preloaded shim (tests/support/program_shim) that
// notes the links each page is handed, and takes flock away where a row
// says so. Each row has a home of its own, so rows that share nothing run
// side by side under one X server and one session bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/process.hpp"
#include "identity/identity.hpp"
#include "platform/deep_link_handover.hpp"
#include "shell_commands/deep_links.hpp"
#include "shell_commands/startup.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/xvfb.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How many rows run at once: each instance has a web process of its own.
constexpr std::size_t kRowsAtOnce = 3;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The world a start runs in besides its home.
struct World {
  std::vector<std::string> env;  // added to the start's environment
  fs::path read_only;            // bound read-only in a mount namespace of its own
};

// One start of the program, as a process of this test.
class Start {
 public:
  // `display`: with DISPLAY, as from a desktop; without, as from a terminal
  // over SSH. Standard error goes to `err`; the links its pages are handed
  // to `pages`/<pid>.
  Start(const fs::path& home, std::vector<std::string> args, bool display, const fs::path& err,
        const fs::path& pages, const World& world = {})
      : err_(err) {
    const std::string program = std::string(CORVENLY_BINARY_DIR) + "/corvenly-desktop";
    args.insert(args.begin(), "corvenly-desktop");
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "PATH=/usr/bin:/bin", "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
                                    "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                    "LD_PRELOAD=" + std::string(CORVENLY_PROGRAM_SHIM),
                                    "CORVENLY_SHIM_PAGE_LOG=" + pages.string(),
                                    // The shim comes before the sanitizer's runtime in the sanitized tree.
                                    "ASAN_OPTIONS=verify_asan_link_order=0"};
    env.insert(env.end(), world.env.begin(), world.env.end());
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", display ? "DISPLAY" : nullptr}) {
      if (name == nullptr) continue;
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    const std::string read_only = world.read_only.string();
    std::vector<char*> argv, envp;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string err_path = err.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only what is safe after a fork of a process with threads.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!read_only.empty() &&
          (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
           ::mount(nullptr, read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
        ::_exit(126);
      }
      const int quiet = ::open("/dev/null", O_RDWR);
      const int said = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(quiet, 0);
      ::dup2(quiet, 1);
      ::dup2(said, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Start() { end(); }
  Start(const Start&) = delete;
  Start& operator=(const Start&) = delete;

  pid_t pid() const { return pid_; }
  // Running (or stopped); an end is reaped and kept.
  bool alive() {
    if (status_ || pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = status;
    return false;
  }
  std::optional<int> status() {
    (void)alive();
    return status_;
  }
  std::string said() const { return testing::read_file(err_); }
  // Its main window, shown. Without --all the search takes a window of
  // either kind, its pid's or anyone's named so: the window of another
  // row's instance.
  bool has_window() const {
    process::Spec spec{"/usr/bin/xdotool",
                       {"search", "--all", "--onlyvisible", "--pid", std::to_string(pid_), "--name", "^Corvenly$"},
                       std::nullopt,
                       std::nullopt};
    spec.limits.deadline = 10s;
    const auto found = process::SystemRunner::instance().run(spec);
    return found && found->success() && !found->stdout_text.empty();
  }
  void signal(int number) const {
    if (pid_ > 0 && !status_) ::kill(pid_, number);
  }
  void end() {
    if (pid_ <= 0 || status_) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = status;
  }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string describe(const std::optional<int>& status) {
  if (!status) return "running";
  if (WIFEXITED(*status)) return "exit " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return std::string("killed by ") + ::sigabbrev_np(WTERMSIG(*status));
  return "?";
}

enum class Target {
  None,
  Healthy,
  Stopped,
  Lockless,      // healthy, but holding no lock: a build from before the lock
  FileAtSocket,  // a regular file where the hand-over's socket goes
  LinkAtLock,    // a link, a pipe, a folder where the instance lock goes
  PipeAtLock,
  FolderAtLock,
};
// The support folder as the row has it.
enum class Folder {
  Ordinary,
  ReadOnly,  // on a read-only mount, with no lock file in it yet
  NoFlock,   // on a file system without flock
};
enum class Kind {
  Link,       // a sign-in link clicked: the start has it as its argument
  Plain,      // the icon: no argument
  NoDisplay,  // a terminal over SSH, an autostart entry before the display
  Quit,       // a link start sent SIGTERM half a second in
};
struct Timed {
  Kind kind;
  std::chrono::milliseconds at;
};
struct Row {
  const char* name;
  Target target;
  std::vector<Timed> starts;
  // What runs at the end: an instance with its window, and whether it is
  // the one that ran before.
  bool one_instance = true;
  bool target_kept = false;
  Folder folder = Folder::Ordinary;
};

// What a row does and finds; the text of each broken rule.
class RowRun {
 public:
  explicit RowRun(const Row& row, std::size_t index) : row_(row), home_(make_home(index)) {
    support_ = identity::locate_support_dir(home_.string(), fs::temp_directory_path(), ::geteuid()).dir;
  }
  ~RowRun() {
    for (auto& start : starts_) start->end();
    if (target_) target_->end();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  std::vector<std::string> run() {
    if (row_.folder == Folder::ReadOnly && ::geteuid() != 0) {
      std::printf("[ skipped  ] %s: a read-only mount needs root\n", row_.name);
      return {};
    }
    fs::create_directories(pages());
    if (auto failed = prepare_target(); !failed.empty()) return {failed};
    const auto began = Clock::now();
    for (std::size_t i = 0; i < row_.starts.size(); ++i) {
      const Timed& timed = row_.starts[i];
      std::this_thread::sleep_until(began + timed.at);
      std::vector<std::string> args;
      if (timed.kind == Kind::Link || timed.kind == Kind::Quit) {
        args.push_back(link_of(i));
      }
      starts_.push_back(std::make_unique<Start>(home_, args, timed.kind != Kind::NoDisplay,
                                                home_ / ("start-" + std::to_string(i) + ".err"), pages(),
                                                world()));
      if (timed.kind == Kind::Quit) {
        quits_.emplace_back(began + timed.at + 500ms, starts_.back().get());
      }
    }
    for (auto& [when, start] : quits_) {
      std::this_thread::sleep_until(when);
      start->signal(SIGTERM);
    }
    return check();
  }

 private:
  static fs::path make_home(std::size_t index) {
    std::string name = (fs::temp_directory_path() / ("corvenly-instance-" + std::to_string(index) + "-XXXXXX")).string();
    fs::path home = ::mkdtemp(name.data());
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    return home;
  }

  fs::path socket() const { return support_ / std::string(shell_commands::kHandoverSocketName); }
  fs::path lock() const { return support_ / std::string(shell_commands::kInstanceLockName); }
  fs::path pages() const { return home_ / "pages"; }

  World world() const {
    World world;
    if (row_.folder == Folder::ReadOnly) world.read_only = support_;
    if (row_.folder == Folder::NoFlock) world.env.push_back("CORVENLY_SHIM_NO_FLOCK_UNDER=" + support_.string());
    return world;
  }

  // The link start `i` carries.
  static std::string link_of(std::size_t i) { return "corvenly://auth-callback?code=row-" + std::to_string(i) + "&state=s"; }

  // The scripts that handed links to the pages of `start`, as the shim noted them.
  std::string pages_of(const Start& start) const {
    const fs::path file = pages() / std::to_string(start.pid());
    return fs::exists(file) ? testing::read_file(file) : std::string();
  }

  std::string prepare_target() {
    if (row_.folder != Folder::Ordinary || row_.target != Target::None) {
      fs::create_directories(support_);
      fs::permissions(support_, fs::perms::owner_all);
    }
    switch (row_.target) {
      case Target::None: return "";
      case Target::FileAtSocket:
        testing::write_file(socket(), "a regular file, where the hand-over's socket goes");
        return "";
      case Target::LinkAtLock:
        testing::write_file(home_ / "elsewhere", "not the lock");
        fs::create_symlink(home_ / "elsewhere", lock());
        return "";
      case Target::PipeAtLock:
        if (::mkfifo(lock().c_str(), 0600) != 0) return "no pipe at the lock's name";
        return "";
      case Target::FolderAtLock:
        fs::create_directory(lock());
        return "";
      case Target::Healthy:
      case Target::Stopped:
      case Target::Lockless: break;
    }
    World world = this->world();
    if (row_.target == Target::Lockless) world.env.push_back("CORVENLY_SHIM_FAKE_FLOCK=1");
    target_ = std::make_unique<Start>(home_, std::vector<std::string>{}, true, home_ / "target.err", pages(), world);
    // Up and running: its window is there, and it no longer takes a start
    // without links (it does while its store is being prepared).
    const platform::DeepLinkHandover probe(socket(), "corvenly://", ::geteuid());
    if (!wait_until([&] { return target_->alive() && target_->has_window(); }, 60s)) {
      return "the instance before never showed its window: " + target_->said();
    }
    if (!wait_until([&] { return probe.deliver({}, 2s) == platform::DeepLinkHandover::Delivery::NotTaken; }, 60s)) {
      return "the instance before never opened its store";
    }
    if (row_.target == Target::Stopped) target_->signal(SIGSTOP);
    return "";
  }

  std::vector<Start*> everyone() {
    std::vector<Start*> all;
    if (target_) all.push_back(target_.get());
    for (auto& start : starts_) all.push_back(start.get());
    return all;
  }

  std::vector<Start*> running() {
    std::vector<Start*> alive;
    for (Start* start : everyone()) {
      if (start->alive()) alive.push_back(start);
    }
    return alive;
  }

  // The links that must be in the page of `instance`: those of link starts
  // that handed theirs over (exit 0), and its own.
  std::vector<std::size_t> links_due(const Start* instance) {
    std::vector<std::size_t> due;
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      const Kind kind = row_.starts[i].kind;
      if (kind != Kind::Link && kind != Kind::Quit) continue;
      if (starts_[i].get() == instance || describe(starts_[i]->status()) == "exit 0") due.push_back(i);
    }
    return due;
  }

  std::vector<std::size_t> links_missing(const Start* instance) {
    std::vector<std::size_t> missing;
    const std::string handed = pages_of(*instance);
    for (const std::size_t i : links_due(instance)) {
      if (handed.find(json_literal(link_of(i))) == std::string::npos) missing.push_back(i);
    }
    return missing;
  }

  static std::string json_literal(const std::string& link) { return shell_commands::json_string_literal(link); }

  std::vector<std::string> check() {
    std::vector<std::string> broken;
    // Settled: every start but the instance has ended, the instance shows
    // its window and its page has every link handed to it. Nothing that has
    // ended starts again.
    const bool settled = wait_until(
        [&] {
          const auto alive = running();
          if (!row_.one_instance) return alive.empty() || (alive.size() == 1 && alive[0] == target_.get());
          return alive.size() == 1 && alive[0]->has_window() && links_missing(alive[0]).empty();
        },
        90s);
    const auto alive = running();
    if (alive.size() == 1 && row_.one_instance) {
      for (const std::size_t i : links_missing(alive[0])) {
        broken.push_back("start " + std::to_string(i) + " (" + describe(starts_[i]->status()) +
                         "): its link is not in the page of the instance that runs");
      }
    }
    if (!settled) {
      std::ostringstream what;
      what << alive.size() << " processes of the program still run:";
      for (Start* start : alive) what << " " << start->pid() << (start->has_window() ? " (window)" : "");
      broken.push_back(what.str());
    }
    if (row_.target_kept && (alive.size() != 1 || alive[0] != target_.get())) {
      broken.push_back("the instance before is not the one that runs: " + describe(target_->status()));
    }
    if ((row_.target == Target::Healthy || row_.target == Target::Lockless) && !row_.target_kept &&
        target_->status() &&
        describe(target_->status()) != "exit 0") {
      broken.push_back("the instance before did not end by its way out: " + describe(target_->status()));
    }
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      Start& start = *starts_[i];
      const std::string ended = describe(start.status());
      const std::string said = start.said();
      const std::string who = "start " + std::to_string(i) + " (" + ended + "): ";
      const bool the_instance = alive.size() == 1 && alive[0] == &start;
      switch (row_.starts[i].kind) {
        case Kind::Link:
          // Its link went to the instance, is the instance's own, or it said
          // it was dropped.
          if (!the_instance && ended != "exit 0" &&
              !(ended == "exit 1" && said.find(shell_commands::kLinksDropped) != std::string::npos)) {
            broken.push_back(who + "its link went nowhere; it said: " + said);
          }
          break;
        case Kind::Plain:
          if (!the_instance && ended != "exit 0") broken.push_back(who + "it said: " + said);
          break;
        case Kind::NoDisplay:
          if (ended != "exit 101" || said.find("cannot open a display") == std::string::npos) {
            broken.push_back(who + "it said: " + said);
          }
          break;
        case Kind::Quit:
          if (ended != "killed by TERM" && ended != "exit 0") broken.push_back(who + "it said: " + said);
          break;
      }
    }
    if (row_.target == Target::FileAtSocket && !fs::is_regular_file(socket().string() + ".aside")) {
      broken.push_back("the file at the socket's path was not kept beside it");
    }
    if (row_.target == Target::LinkAtLock || row_.target == Target::PipeAtLock ||
        row_.target == Target::FolderAtLock) {
      const auto aside = fs::symlink_status(lock().string() + ".aside");
      const auto found = fs::symlink_status(lock().string() + ".aside-2");
      if (!fs::exists(aside) || fs::is_regular_file(aside) || fs::exists(found)) {
        broken.push_back("what was at the lock's name was not moved aside once");
      }
    }
    return broken;
  }

  const Row& row_;
  fs::path home_;
  fs::path support_;
  std::unique_ptr<Start> target_;
  std::vector<std::unique_ptr<Start>> starts_;
  std::vector<std::pair<Clock::time_point, Start*>> quits_;
};

class InstanceE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static testing::Xvfb xvfb;
    if (!xvfb.start()) {
      setup_failure() = "Xvfb did not start";
      return;
    }
    static testing::FreshHome home;
    testing::set_window_test_environment();
    static testing::SessionBus bus;
    setup_failure() = bus.start();
    if (setup_failure().empty()) setup_failure() = testing::start_unlocked_keyring();
  }
  static void TearDownTestSuite() { testing::end_orphans(); }
  static std::string& setup_failure() {
    static std::string failure;
    return failure;
  }
  void SetUp() override { ASSERT_EQ(setup_failure(), ""); }
};

TEST_F(InstanceE2E, EveryStartLeavesOneInstanceAndEveryLinkReachesItOrIsSaidDropped) {
  using K = Kind;
  using T = Target;
  const Row rows[] = {
      {"a link against no instance", T::None, {{K::Link, 0ms}}},
      {"three links at once against no instance", T::None, {{K::Link, 0ms}, {K::Link, 0ms}, {K::Link, 0ms}}},
      {"two plain starts 0.05 s apart against no instance", T::None, {{K::Plain, 0ms}, {K::Plain, 50ms}}},
      {"a start without a display against no instance", T::None, {{K::NoDisplay, 0ms}}, false},
      {"a link sent SIGTERM against no instance", T::None, {{K::Quit, 0ms}}, false},
      {"a link against a healthy instance", T::Healthy, {{K::Link, 0ms}}, true, true},
      {"two links 0.05 s apart against a healthy instance", T::Healthy, {{K::Link, 0ms}, {K::Link, 50ms}}, true,
       true},
      {"a plain start against a healthy instance", T::Healthy, {{K::Plain, 0ms}}},
      {"two plain starts at once against a healthy instance", T::Healthy, {{K::Plain, 0ms}, {K::Plain, 0ms}}},
      {"two plain starts 0.05 s apart against a healthy instance", T::Healthy,
       {{K::Plain, 0ms}, {K::Plain, 50ms}}},
      {"two plain starts 0.3 s apart against a healthy instance", T::Healthy, {{K::Plain, 0ms}, {K::Plain, 300ms}}},
      {"three plain starts 1.5 s apart against a healthy instance", T::Healthy,
       {{K::Plain, 0ms}, {K::Plain, 1500ms}, {K::Plain, 3000ms}}},
      {"a start without a display against a healthy instance", T::Healthy, {{K::NoDisplay, 0ms}}, true, true},
      {"a link against a stopped instance", T::Stopped, {{K::Link, 0ms}}},
      {"two links 0.05 s apart against a stopped instance", T::Stopped, {{K::Link, 0ms}, {K::Link, 50ms}}},
      {"two links 0.3 s apart against a stopped instance", T::Stopped, {{K::Link, 0ms}, {K::Link, 300ms}}},
      {"two links 1.5 s apart against a stopped instance", T::Stopped, {{K::Link, 0ms}, {K::Link, 1500ms}}},
      {"a plain start against a stopped instance", T::Stopped, {{K::Plain, 0ms}}},
      {"two links sent SIGTERM 0.05 s apart against a stopped instance", T::Stopped,
       {{K::Quit, 0ms}, {K::Quit, 50ms}}, true, true},
      {"a start without a display and a link against a stopped instance", T::Stopped,
       {{K::NoDisplay, 0ms}, {K::Link, 50ms}}},
      {"a link, then another 1.5 s later, against a file at the socket's path", T::FileAtSocket,
       {{K::Link, 0ms}, {K::Link, 1500ms}}},
      {"three plain starts at once against a file at the socket's path", T::FileAtSocket,
       {{K::Plain, 0ms}, {K::Plain, 0ms}, {K::Plain, 0ms}}},
      // The icon clicked because the window of a sign-in link did not come yet.
      {"a link, then a plain start 0.3 s later, against no instance", T::None, {{K::Link, 0ms}, {K::Plain, 300ms}}},
      {"a link, then a plain start 1 s later, against no instance", T::None, {{K::Link, 0ms}, {K::Plain, 1000ms}}},
      {"a link, then a plain start 2 s later, against no instance", T::None, {{K::Link, 0ms}, {K::Plain, 2000ms}}},
      {"a link, then a plain start 0.3 s later, against a healthy instance", T::Healthy,
       {{K::Link, 0ms}, {K::Plain, 300ms}}},
      {"a link, then a plain start 1 s later, against a healthy instance", T::Healthy,
       {{K::Link, 0ms}, {K::Plain, 1000ms}}},
      {"a link, then a plain start 2 s later, against a healthy instance", T::Healthy,
       {{K::Link, 0ms}, {K::Plain, 2000ms}}},
      {"a link, then a plain start 0.3 s later, against a stopped instance", T::Stopped,
       {{K::Link, 0ms}, {K::Plain, 300ms}}},
      {"a link, then a plain start 1 s later, against a stopped instance", T::Stopped,
       {{K::Link, 0ms}, {K::Plain, 1000ms}}},
      {"a link, then a plain start 2 s later, against a stopped instance", T::Stopped,
       {{K::Link, 0ms}, {K::Plain, 2000ms}}},
      // Where the lock cannot be taken on its file.
      {"a link, then a plain start 1 s later, against no instance, the support folder read-only", T::None,
       {{K::Link, 0ms}, {K::Plain, 1000ms}}, true, false, Folder::ReadOnly},
      {"a link and two plain starts 0.3 s apart against a healthy instance, the support folder read-only",
       T::Healthy, {{K::Link, 0ms}, {K::Plain, 300ms}, {K::Plain, 600ms}}, true, true, Folder::ReadOnly},
      {"three plain starts at once against no instance, without flock", T::None,
       {{K::Plain, 0ms}, {K::Plain, 0ms}, {K::Plain, 0ms}}, true, false, Folder::NoFlock},
      {"a link, then a plain start 1 s later, against a healthy instance, without flock", T::Healthy,
       {{K::Link, 0ms}, {K::Plain, 1000ms}}, true, false, Folder::NoFlock},
      {"a plain start against a healthy instance, without flock", T::Healthy, {{K::Plain, 0ms}}, true, false,
       Folder::NoFlock},
      // A build from before the lock, still running.
      {"a plain start against a healthy instance without the lock", T::Lockless, {{K::Plain, 0ms}}},
      {"a link against a healthy instance without the lock", T::Lockless, {{K::Link, 0ms}}, true, true},
      {"two plain starts at once against a healthy instance without the lock", T::Lockless,
       {{K::Plain, 0ms}, {K::Plain, 0ms}}},
      // Something at the lock's name.
      {"two plain starts at once against a link at the lock's name", T::LinkAtLock,
       {{K::Plain, 0ms}, {K::Plain, 0ms}}},
      {"three plain starts at once against a pipe at the lock's name", T::PipeAtLock,
       {{K::Plain, 0ms}, {K::Plain, 0ms}, {K::Plain, 0ms}}},
      {"two links at once against a folder at the lock's name", T::FolderAtLock, {{K::Link, 0ms}, {K::Link, 0ms}}},
      {"three links at once against a link at the lock's name", T::LinkAtLock,
       {{K::Link, 0ms}, {K::Link, 0ms}, {K::Link, 0ms}}},
  };
  for (std::size_t first = 0; first < std::size(rows); first += kRowsAtOnce) {
    std::vector<std::future<std::vector<std::string>>> batch;
    for (std::size_t i = first; i < std::min(first + kRowsAtOnce, std::size(rows)); ++i) {
      batch.push_back(std::async(std::launch::async, [&rows, i] {
        const auto began = Clock::now();
        RowRun run(rows[i], i);
        auto broken = run.run();
        std::printf("[ row      ] %s: %lld ms\n", rows[i].name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               Clock::now() - began)
                                               .count()));
        return broken;
      }));
    }
    for (std::size_t j = 0; j < batch.size(); ++j) {
      for (const auto& broken : batch[j].get()) ADD_FAILURE() << rows[first + j].name << ": " << broken;
    }
  }
}

}  // namespace
}  // namespace corvenly
