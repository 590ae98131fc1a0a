#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "assets/content_policy.hpp"
#include "common/json_record.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "shell_commands/deep_links.hpp"
#include "identity/identity.hpp"
#include "shell_commands/page_load.hpp"
#include "shell_commands/startup.hpp"
#include "shell_commands/store_status.hpp"
#include "support/auth_fakes.hpp"
#include "support/fake_platform.hpp"
#include "support/hung_files.hpp"
#include "support/stopped_listener.hpp"

namespace corvenly::assets {
const AssetTable& fixture_asset_table();
}

namespace corvenly::shell_commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::FakeBackend;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/corvenly-shell-XXXXXX";
    path = ::mkdtemp(name);
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, ec);
    fs::remove_all(path, ec);
  }
};

class FakeRunner final : public process::Runner {
 public:
  Result<process::Output> run(const process::Spec& spec) override {
    calls.push_back(spec);
    if (spec.program == "/bin/ps") return ps;
    if (spec.program == "/bin/kill" && on_kill) on_kill(spec);
    return process::Output{true, 0, 0, "", ""};
  }
  std::vector<process::Spec> calls;
  std::function<void(const process::Spec&)> on_kill;
  Result<process::Output> ps = process::Output{true, 0, 0, "corvenly-deskto\n", ""};
};

// What the fake factory registers in place of the engine.
struct TestEngine {
  fs::path store_file;
};

class FakeEngines final : public EngineFactory {
 public:
  platform::AnyState open(const fs::path& store, std::function<void(StoreOpened)> opened) override {
    this->opened.push_back(store.string());
    on_opened = std::move(opened);
    if (!hold) finish(outcome);
    return platform::make_state(std::make_shared<TestEngine>(TestEngine{store}), "DesktopEngine");
  }
  void stop_opening() override {
    ++stops;
    finish(StoreOpened{.stopped = true});
  }
  // The store is there (or not), as `with` says.
  void finish(StoreOpened with = {}) {
    auto told = std::exchange(on_opened, nullptr);
    if (told) told(std::move(with));
  }
  bool hold = false;  // the store stays in preparation until finish()
  StoreOpened outcome;
  std::function<void(StoreOpened)> on_opened;
  std::vector<std::string> opened;
  int stops = 0;
};

class RecordingUpdates final : public UpdateDriver {
 public:
  explicit RecordingUpdates(std::vector<std::string>& log) : log_(log) {}
  platform::AnyState new_service() override {
    log_.emplace_back("new_service");
    return platform::make_state(std::make_shared<StandInUpdateService>(), "UpdateService");
  }
  void start(platform::AppHandle&) override { log_.emplace_back("start"); }
  void check_in_background(platform::AppHandle&, CheckTrigger) override { log_.emplace_back("check"); }
  void on_focus(platform::AppHandle&) override { log_.emplace_back("on_focus"); }
  void install_on_exit(platform::AppHandle&) override {
    log_.emplace_back("install_on_exit");
    if (on_install) on_install();
  }
  std::function<void()> on_install;

 private:
  std::vector<std::string>& log_;
};

// One start-up's worth of fakes around a temporary support folder.
struct Harness {
  TempDir home;
  FakeRunner runner;
  InstanceTools tools{runner};
  FakeEngines engines;
  std::vector<std::string> log;
  RecordingUpdates updates{log};
  FakeBackend backend;
  crypto::SystemRandom random;
  std::shared_ptr<PlatformShellServices> services = std::make_shared<PlatformShellServices>();
  ShellDeps deps;

  explicit Harness(std::vector<std::string> args = {"/opt/corvenly/corvenly-desktop"}) {
    deps.args = std::move(args);
    deps.support.dir = home.path / "Library/Application Support/com.corvenly.desktop";
    deps.own_pid = 4000;
    deps.backend = &backend;
    deps.engines = &engines;
    deps.updates = &updates;
    deps.commands = bridge_command_handler(services);
    deps.after_loop = [this] { services->detach(); };
    deps.tools = &tools;
    deps.assets = &assets::fixture_asset_table();
    deps.random = &random;
  }
  // The instance lock and the hand-over socket of the support folder, as
  // the program has them.
  void with_instance() {
    socket = std::make_unique<platform::DeepLinkHandover>(deps.support.dir / std::string(kHandoverSocketName),
                                                          "corvenly://", ::geteuid());
    lock = std::make_unique<platform::InstanceLock>(deps.support.dir / std::string(kInstanceLockName));
    deps.handover = socket.get();
    deps.instance_lock = lock.get();
  }
  std::unique_ptr<platform::DeepLinkHandover> socket;
  std::unique_ptr<platform::InstanceLock> lock;
  fs::path pid_file() const { return deps.support.dir / std::string(kPidFileName); }
  void write_pid(std::string_view text) {
    fs::create_directories(deps.support.dir);
    std::ofstream(pid_file(), std::ios::binary) << text;
  }
};

TEST(Identity, OptionAnywhereExactlyAsWritten) {
  struct Case {
    std::vector<std::string> args;
    bool identity;
  };
  const Case cases[] = {
      {{"corvenly-desktop", "--print-identity"}, true},
      {{"corvenly-desktop", "corvenly://auth-callback?code=1", "x", "--print-identity"}, true},
      {{"--print-identity"}, true},  // the program path counts too
      {{"corvenly-desktop", "--PRINT-IDENTITY"}, false},
      {{"corvenly-desktop", "--print-identity=1"}, false},
      {{"corvenly-desktop", " --print-identity"}, false},
      {{"corvenly-desktop"}, false},
  };
  for (const auto& c : cases) {
    int started = 0;
    std::FILE* out = std::tmpfile();
    const int code = main_entry(c.args, out, [&started] { return ++started, 7; });
    std::rewind(out);
    char buffer[512] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    const std::string printed(buffer, n);
    if (c.identity) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(started, 0);
      EXPECT_EQ(printed, identity::describe() + "\n");
    } else {
      EXPECT_EQ(code, 7);
      EXPECT_EQ(started, 1);
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(Startup, DeepLinksAreArgumentsWithThePrefixExactly) {
  const std::vector<std::string> args = {
      "corvenly://program-path-is-skipped",
      "corvenly://auth-callback?code=a&state=b",
      "CORVENLY://auth-callback",
      "corvenly:/auth-callback",
      "corvenly://",
      "corvenly:/",
      "https://corvenly.com",
      "corvenly://bad-\xff",
      "corvenly://x \"quoted\"\n",
  };
  EXPECT_EQ(collect_deep_links(args), (std::vector<std::string>{"corvenly://auth-callback?code=a&state=b",
                                                                  "corvenly://", "corvenly://x \"quoted\"\n"}));
}

TEST(Startup, PidFileParser) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> pid;
  };
  const Case cases[] = {
      {"4242", 4242},
      {"4242\n", 4242},
      {" \t4242 \r\n", 4242},
      {"\xc2\xa0" "4242\xe2\x80\xa8", 4242},  // no-break space, line separator
      {"+4242", 4242},
      {"4294967295", 4294967295u},
      {"0004242", 4242},
      {"-4242", std::nullopt},
      {"4242a", std::nullopt},
      {"42 42", std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"+", std::nullopt},
      {"++4242", std::nullopt},
      {"4294967296", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid_file(c.text), c.pid) << c.text;
}

TEST(Startup, NewestInstanceRule) {
  struct Case {
    const char* name;
    std::optional<std::string> pid_file;  // nullopt: no file
    Result<process::Output> ps;
    bool runs_ps;
    bool kills;
    std::optional<std::uint32_t> listener = std::nullopt;  // who listens, when it could be asked
  };
  const process::Output ours{true, 0, 0, "corvenly-deskto\n", ""};
  const Case cases[] = {
      {"previous instance", "4242", ours, true, true},
      {"previous instance that listens", "4242", ours, true, true, 4242},
      {"another start listens in its place", "4242", ours, false, false, 4343},
      {"product word in capitals in a bundle path", "4242",
       process::Output{true, 0, 0, "/Applications/CORVENLY.app/Contents/MacOS/x\n", ""}, true, true},
      {"another program", "4242", process::Output{true, 0, 0, "systemd\n", ""}, true, false},
      {"no such process", "4242", process::Output{true, 1, 0, "", ""}, true, false},
      {"ps cannot start", "4242", Result<process::Output>(fail("No such file or directory")), true, false},
      {"no pid file", std::nullopt, ours, false, false},
      {"not a number", "42a", ours, false, false},
      {"pid 0", "0", ours, false, false},
      {"pid 1", "1", ours, false, false},
      {"own pid", "4000", ours, false, false},
      {"not UTF-8", "42\xff", ours, false, false},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.pid_file) h.write_pid(*c.pid_file);
    h.runner.ps = c.ps;
    EXPECT_EQ(apply_newest_instance_rule(h.pid_file(), h.deps.own_pid, h.tools, c.listener),
              c.kills ? std::optional<std::uint32_t>(4242) : std::nullopt)
        << c.name;
    ASSERT_EQ(h.runner.calls.size(), (c.runs_ps ? 1u : 0u) + (c.kills ? 1u : 0u)) << c.name;
    if (c.runs_ps) {
      EXPECT_EQ(h.runner.calls[0].program, "/bin/ps") << c.name;
      EXPECT_EQ(h.runner.calls[0].args, (std::vector<std::string>{"-p", "4242", "-o", "comm="})) << c.name;
      EXPECT_FALSE(h.runner.calls[0].stdin_data) << c.name;
      // ps is read, so its output is captured and its input is nothing.
      EXPECT_FALSE(h.runner.calls[0].inherit_output) << c.name;
      EXPECT_FALSE(h.runner.calls[0].inherit_input) << c.name;
    }
    if (c.kills) {
      const process::Spec& kill = h.runner.calls[1];
      EXPECT_EQ(kill.program, "/bin/kill") << c.name;
      EXPECT_EQ(kill.args, (std::vector<std::string>{"-15", "4242"})) << c.name;
      // kill runs with the shell's own standard input, output and error.
      EXPECT_FALSE(kill.stdin_data) << c.name;
      EXPECT_TRUE(kill.inherit_input) << c.name;
      EXPECT_TRUE(kill.inherit_output) << c.name;
    }
  }
}

// The pid file replaces whatever is at its name, following no link and
// waiting on no pipe; the rule reads only a regular file there.
TEST(Startup, ThePidFileFollowsNoLinkAndWaitsOnNoPipe) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& pid_file, const fs::path& outside)> make;
  };
  const Case cases[] = {
      {"a link to another file", [](const fs::path& pid_file, const fs::path& outside) {
         fs::create_symlink(outside, pid_file);
       }},
      {"a link to nowhere", [](const fs::path& pid_file, const fs::path&) {
         fs::create_symlink("/nonexistent/corvenly.pid", pid_file);
       }},
      {"a pipe", [](const fs::path& pid_file, const fs::path&) { ASSERT_EQ(::mkfifo(pid_file.c_str(), 0600), 0); }},
      {"a file of the previous instance", [](const fs::path& pid_file, const fs::path&) {
         std::ofstream(pid_file) << "4242";
       }},
  };
  for (const auto& c : cases) {
    Harness h;
    fs::create_directories(h.deps.support.dir);
    const fs::path outside = h.home.path / "someone-elses-file";
    std::ofstream(outside) << "keep me";
    c.make(h.pid_file(), outside);
    const bool regular = fs::is_regular_file(fs::symlink_status(h.pid_file()));
    EXPECT_EQ(apply_newest_instance_rule(h.pid_file(), 4000, h.tools).has_value(), regular) << c.name;
    write_pid_file(h.pid_file(), 4000);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.pid_file()))) << c.name;
    EXPECT_EQ(read(h.pid_file()), "4000") << c.name;
    EXPECT_EQ(read(outside), "keep me") << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(h.deps.support.dir), fs::directory_iterator()), 1) << c.name;
  }
}

TEST(Startup, DeepLinksSkipTheRuleButThePidFileIsStillWritten) {
  Harness h({"corvenly-desktop", "corvenly://auth-callback?code=1"});
  h.write_pid("4242");
  auto builder = prepare_shell(h.deps);
  EXPECT_TRUE(h.runner.calls.empty());
  EXPECT_EQ(read(h.pid_file()), "4000");
  auto queue = builder.state().get<PendingDeepLinks>();
  ASSERT_TRUE(queue);
  EXPECT_EQ(**queue->links.lock(), (std::vector<std::string>{"corvenly://auth-callback?code=1"}));
}

TEST(Startup, ALaterStartHandsItsDeepLinksToTheRunningInstance) {
  const std::string link = "corvenly://auth-callback?code=1&state=2";
  Harness first;
  const fs::path socket = first.deps.support.dir / std::string(kHandoverSocketName);
  platform::DeepLinkHandover first_socket(socket, "corvenly://", ::geteuid());
  first.deps.handover = &first_socket;

  Harness later({"corvenly-desktop", link});
  later.deps.support = first.deps.support;
  later.deps.own_pid = 5000;
  platform::DeepLinkHandover later_socket(socket, "corvenly://", ::geteuid());
  later.deps.handover = &later_socket;

  first.backend.while_running = [&](FakeApp& app) {
    // Before a page has loaded, the link waits in the queue (the window
    // comes forward) and reaches the first page after its start script...
    EXPECT_EQ(run_desktop_shell(later.deps), 0);
    app.pump();
    auto* main = app.fake_window("main");
    EXPECT_EQ(main->journal, (std::vector<std::string>{"set_icon", "unminimize", "show", "set_focus"}));
    app.load_page("main");
    EXPECT_EQ(main->journal.back(), "eval " + auth_callback_script(link));
    // ...and afterwards it goes to the page at once.
    main->journal.clear();
    EXPECT_EQ(run_desktop_shell(later.deps), 0);
    app.pump();
    EXPECT_EQ(main->journal, (std::vector<std::string>{"unminimize", "show", "set_focus",
                                                       "eval " + auth_callback_script(link)}));
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(first.deps), 0);
  // The later start opened nothing, signalled nobody and left the pid file.
  EXPECT_EQ(later.backend.builds, 0);
  EXPECT_TRUE(later.engines.opened.empty());
  EXPECT_TRUE(later.runner.calls.empty());
  EXPECT_EQ(read(first.pid_file()), "4000");
  EXPECT_FALSE(fs::exists(socket));

  // With no instance running, a start with links goes on by itself and
  // queues them for its first page load.
  later.backend.while_running = [&](FakeApp& app) {
    EXPECT_TRUE(fs::exists(socket));  // and takes links of starts after it
    EXPECT_EQ(**app.state().get<PendingDeepLinks>()->links.lock(), std::vector<std::string>{link});
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(later.deps), 0);
  EXPECT_EQ(later.backend.builds, 1);
  EXPECT_EQ(read(first.pid_file()), "5000");
}

// A link the running instance cannot take is dropped with a message and
// that start ends: it neither opens a store and a window beside the
// instance nor takes the instance's socket, so later links still reach it.
TEST(Startup, ALinkTheRunningInstanceCannotTakeIsDropped) {
  const std::string too_long = "corvenly://auth-callback?code=" + std::string(9000, 'a');
  const std::string link = "corvenly://auth-callback?code=1";
  Harness first;
  const fs::path socket = first.deps.support.dir / std::string(kHandoverSocketName);
  platform::DeepLinkHandover first_socket(socket, "corvenly://", ::geteuid());
  first.deps.handover = &first_socket;
  auto later_start = [&](Harness& later, const std::string& arg) {
    later.deps.args = {"corvenly-desktop", arg};
    later.deps.support = first.deps.support;
    later.deps.own_pid = 5000;
    return run_desktop_shell(later.deps);
  };
  Harness dropped;
  platform::DeepLinkHandover dropped_socket(socket, "corvenly://", ::geteuid());
  dropped.deps.handover = &dropped_socket;
  Harness after;
  platform::DeepLinkHandover after_socket(socket, "corvenly://", ::geteuid());
  after.deps.handover = &after_socket;

  first.backend.while_running = [&](FakeApp& app) {
    app.load_page("main");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(later_start(dropped, too_long), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kLinksDropped) + "\n");
    EXPECT_EQ(dropped.backend.builds, 0);
    EXPECT_TRUE(dropped.engines.opened.empty());
    EXPECT_EQ(read(first.pid_file()), "4000");
    EXPECT_EQ(later_start(after, link), 0);  // the socket is still the instance's
    app.pump();
    EXPECT_EQ(app.fake_window("main")->journal.back(), "eval " + auth_callback_script(link));
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(first.deps), 0);
  EXPECT_EQ(after.backend.builds, 0);
}

// A start whose link the running instance does not take (it stopped: it
// listens and never answers) keeps the link and takes its place: the
// newest-instance rule asks it to end, and once the wait has passed with
// the socket still held, ends it with SIGKILL and takes the socket over, so
// later links reach this start.
TEST(Startup, ALinkAStoppedInstanceDoesNotTakeStaysWithTheStartThatTakesItsPlace) {
  const std::string link = "corvenly://auth-callback?code=1&state=2";
  Harness start({"corvenly-desktop", link});
  const fs::path socket = start.deps.support.dir / std::string(kHandoverSocketName);
  fs::create_directories(start.deps.support.dir);
  fs::permissions(start.deps.support.dir, fs::perms::owner_all);
  testing::StoppedListener stopped(socket, 8, start.deps.support.dir / std::string(kInstanceLockName));
  ASSERT_TRUE(stopped.stopped());
  start.write_pid(std::to_string(stopped.pid()));
  start.runner.on_kill = [&stopped](const process::Spec& kill) {
    if (kill.args.front() == "-9") stopped.end();  // SIGTERM waits while it is stopped
  };
  start.with_instance();
  start.deps.handover_wait = std::chrono::milliseconds(300);
  start.deps.previous_instance_wait = std::chrono::milliseconds(300);

  Harness later({"corvenly-desktop", "corvenly://auth-callback?code=3"});
  later.deps.support = start.deps.support;
  platform::DeepLinkHandover later_socket(socket, "corvenly://", ::geteuid());
  later.deps.handover = &later_socket;
  start.backend.while_running = [&](FakeApp& app) {
    EXPECT_EQ(**app.state().get<PendingDeepLinks>()->links.lock(), std::vector<std::string>{link});
    EXPECT_EQ(run_desktop_shell(later.deps), 0);  // handed to this start
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(start.deps), 0);
  EXPECT_EQ(start.backend.builds, 1);
  std::vector<std::string> signals;
  for (const auto& call : start.runner.calls) {
    if (call.program == "/bin/kill") signals.push_back(call.args.front());
  }
  EXPECT_EQ(signals, (std::vector<std::string>{"-15", "-9"}));
  EXPECT_EQ(later.backend.builds, 0);
}

// Links handed over before a page could take them wait in a queue that
// keeps the newest few, each once.
TEST(Startup, TheQueueOfLinksKeepsTheNewestEachOnce) {
  std::vector<std::string> queue;
  for (int i = 0; i < 20; ++i) queue_deep_link(queue, "corvenly://auth-callback?code=" + std::to_string(i % 12));
  queue_deep_link(queue, "corvenly://auth-callback?code=5");
  std::vector<std::string> newest;
  for (const int code : {0, 1, 2, 3, 4, 6, 7, 5}) newest.push_back("corvenly://auth-callback?code=" + std::to_string(code));
  EXPECT_EQ(queue, newest);
  PendingDeepLinks initial(std::vector<std::string>(30, "corvenly://a"));
  EXPECT_EQ(*initial.links.lock_ignoring_poison(), std::vector<std::string>{"corvenly://a"});
}

// While the store is still being prepared (an older store's rebuild can
// take a while), a start without links hands over to the instance instead
// of ending it; once the store is there, the newest-instance rule applies
// again. The page hears where the store is, and closing the window stops
// the preparation.
TEST(Startup, AStartWithoutLinksHandsOverWhileTheStoreIsPrepared) {
  Harness first;
  first.engines.hold = true;
  const fs::path socket = first.deps.support.dir / std::string(kHandoverSocketName);
  platform::DeepLinkHandover first_socket(socket, "corvenly://", ::geteuid());
  first.deps.handover = &first_socket;
  Harness later;
  later.deps.support = first.deps.support;
  later.deps.own_pid = 5000;
  platform::DeepLinkHandover later_socket(socket, "corvenly://", ::geteuid());
  later.deps.handover = &later_socket;

  first.backend.while_running = [&](FakeApp& app) {
    app.load_page("main");
    auto* main = app.fake_window("main");
    EXPECT_EQ(main->fake_webview().scripts, (std::vector<std::string>{std::string(DESKTOP_INIT_SCRIPT),
                                                                      store_status_script(true, "")}));
    EXPECT_EQ(run_desktop_shell(later.deps), 0);
    EXPECT_EQ(later.backend.builds, 0);
    EXPECT_TRUE(later.runner.calls.empty());  // nobody was asked to end
    EXPECT_EQ(read(first.pid_file()), "4000");
    app.pump();
    EXPECT_EQ(main->ops, (std::vector<std::string>{"set_icon", "unminimize", "show", "set_focus"}));

    first.engines.finish(StoreOpened{.notice = std::string(kDiskFullNotice)});
    app.pump();
    EXPECT_EQ(main->fake_webview().scripts.back(), store_status_script(false, kDiskFullNotice));
    app.load_page("main");  // a reload still hears it
    EXPECT_EQ(main->fake_webview().scripts.back(), store_status_script(false, kDiskFullNotice));
    // Up and running: the start takes its place.
    EXPECT_EQ(hand_over_deep_links(later.deps), LinkHandover::TakeOver);
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(first.deps), 0);
  EXPECT_EQ(first.engines.stops, 1);

  // Closed while the store is still being prepared: the preparation stops.
  Harness closed;
  closed.engines.hold = true;
  closed.backend.while_running = [&closed](FakeApp& app) {
    EXPECT_EQ(closed.engines.stops, 0);
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(closed.deps), 0);
  EXPECT_EQ(closed.engines.stops, 1);
}

// The way out (a sign-out's data clear, an update's install) runs with the
// socket let go: a start meanwhile finds nobody listening, so it never ends
// this instance outright as it does one that still listens after SIGTERM.
TEST(Startup, AQuittingInstanceLetsGoOfItsSocketBeforeItsWayOut) {
  Harness h;
  const fs::path socket = h.deps.support.dir / std::string(kHandoverSocketName);
  fs::create_directories(h.deps.support.dir);
  fs::permissions(h.deps.support.dir, fs::perms::owner_all);
  platform::DeepLinkHandover own(socket, "corvenly://", ::geteuid());
  h.deps.handover = &own;
  const platform::DeepLinkHandover probe(socket, "corvenly://", ::geteuid());
  bool listened_while_running = false;
  bool listened_at_install = true;
  h.backend.while_running = [&](FakeApp& app) {
    listened_while_running = probe.listened_on();
    app.exit(0);
  };
  h.updates.on_install = [&] { listened_at_install = probe.listened_on(); };
  EXPECT_EQ(run_desktop_shell(h.deps), 0);
  EXPECT_TRUE(listened_while_running);
  EXPECT_FALSE(listened_at_install);
}

// A start the running instance did not take asks it to end, waits for its
// lock and takes its socket: served from then on, before there is a window.
// The instance asked is the one that listens; a pid file that names another
// process asks nobody, and the start waits instead, within its bound.
TEST(Startup, TheNewestInstanceTakesTheLockAndSocketOfTheOneItEnded) {
  Harness previous;
  previous.deps.own_pid = static_cast<std::uint32_t>(::getpid());  // what its socket's credentials say
  previous.with_instance();
  ASSERT_EQ(claim_instance(previous.deps, LinkHandover::StartHere), InstanceClaim::Instance);
  EXPECT_EQ(read(previous.pid_file()), std::to_string(::getpid()));
  previous.socket->start([](std::vector<std::string>) { return false; });  // up and running

  Harness h;
  h.deps.support = previous.deps.support;
  h.with_instance();
  // kill ends the previous instance a moment later, as SIGTERM does.
  std::thread ending;
  h.runner.on_kill = [&previous, &ending](const process::Spec& kill) {
    if (kill.args.front() != "-15") return;
    ending = std::thread([&previous] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      previous.socket->stop();
      previous.lock->release();
    });
  };
  std::optional<std::uint32_t> listener;
  const auto road = hand_over_deep_links(h.deps, &listener);
  EXPECT_EQ(road, LinkHandover::TakeOver);
  EXPECT_EQ(listener, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(claim_instance(h.deps, road, listener), InstanceClaim::Instance);
  ASSERT_TRUE(ending.joinable());
  ending.join();
  ASSERT_EQ(h.runner.calls.size(), 2u);  // ps, kill -15
  EXPECT_EQ(h.runner.calls[1].args, (std::vector<std::string>{"-15", std::to_string(::getpid())}));
  EXPECT_EQ(read(h.pid_file()), "4000");
  auto builder = prepare_shell(h.deps);
  platform::DeepLinkHandover later(h.socket->socket_path(), "corvenly://", ::geteuid());
  EXPECT_EQ(later.deliver({"corvenly://a"}), platform::DeepLinkHandover::Delivery::Delivered);
  h.socket->stop();
  EXPECT_EQ(**builder.state().get<PendingDeepLinks>()->links.lock(), std::vector<std::string>{"corvenly://a"});

  // Held by a process the pid file does not name (a start that took the
  // place meanwhile): nobody is asked to end, and the start without links
  // hands itself over and ends.
  Harness late;
  late.deps.support = previous.deps.support;
  late.with_instance();
  late.deps.instance_wait = std::chrono::milliseconds(300);
  late.deps.handover_wait = std::chrono::milliseconds(300);
  ASSERT_TRUE(h.socket->listen());
  late.write_pid("4242");
  EXPECT_EQ(claim_instance(late.deps, LinkHandover::TakeOver, static_cast<std::uint32_t>(::getpid())),
            InstanceClaim::HandedOver);
  EXPECT_TRUE(late.runner.calls.empty());
  EXPECT_EQ(read(late.pid_file()), "4242");
  EXPECT_FALSE(late.lock->held());
  // Held by an instance on its way out (its socket let go): it is waited
  // for, never ended, and the start gives up past its wait, saying so.
  h.socket->stop();
  for (const auto& [args, said] : {std::pair{std::vector<std::string>{"corvenly-desktop"}, kInstanceDidNotAnswer},
                                   std::pair{std::vector<std::string>{"corvenly-desktop", "corvenly://a"},
                                             kLinksDropped}}) {
    late.deps.args = args;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(claim_instance(late.deps, LinkHandover::StartHere), InstanceClaim::GaveUp);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(said) + "\n");
  }
  EXPECT_TRUE(late.runner.calls.empty());
  EXPECT_FALSE(late.lock->held());
}

// A build from before the lock takes none, and may still listen on its way
// out (an update relaunched past it): the instance binds once it lets go.
TEST(Startup, TheInstanceBindsOnceABuildWithoutTheLockLetsGoOfTheSocket) {
  Harness older;
  older.with_instance();
  ASSERT_TRUE(identity::ensure_support_dir(older.deps.support));
  ASSERT_TRUE(older.socket->listen());
  Harness h;
  h.deps.support = older.deps.support;
  h.with_instance();
  h.deps.previous_instance_wait = std::chrono::seconds(30);
  std::thread ending([&older] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    older.socket->stop();
  });
  EXPECT_EQ(claim_instance(h.deps, LinkHandover::StartHere), InstanceClaim::Instance);
  ending.join();
  EXPECT_TRUE(h.socket->listening());
  EXPECT_TRUE(h.runner.calls.empty());
}

// An instance asked to end that still listens past the wait is probed: one
// that answers is on its way out (slow on a busy machine) and is waited for,
// never killed; the start takes its place once it has gone.
TEST(Startup, AnInstanceOnItsWayOutThatStillAnswersIsWaitedForNotKilled) {
  Harness previous;
  previous.deps.own_pid = static_cast<std::uint32_t>(::getpid());
  previous.with_instance();
  ASSERT_EQ(claim_instance(previous.deps, LinkHandover::StartHere), InstanceClaim::Instance);
  previous.socket->start([](std::vector<std::string>) { return false; });
  Harness h;
  h.deps.support = previous.deps.support;
  h.with_instance();
  h.deps.previous_instance_wait = std::chrono::milliseconds(100);
  h.deps.handover_wait = std::chrono::milliseconds(500);
  // It goes some ten waits after SIGTERM, listening and answering meanwhile.
  std::thread ending;
  h.runner.on_kill = [&previous, &ending](const process::Spec& kill) {
    if (kill.args.front() != "-15") return;
    ending = std::thread([&previous] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      previous.socket->stop();
      previous.lock->release();
    });
  };
  EXPECT_EQ(claim_instance(h.deps, LinkHandover::TakeOver, static_cast<std::uint32_t>(::getpid())),
            InstanceClaim::Instance);
  ASSERT_TRUE(ending.joinable());
  ending.join();
  std::vector<std::string> signals;
  for (const auto& call : h.runner.calls) {
    if (call.program == "/bin/kill") signals.push_back(call.args.front());
  }
  EXPECT_EQ(signals, std::vector<std::string>{"-15"});
  EXPECT_TRUE(h.socket->listening());
}

// A build from before the lock holds none and still listens: a start that
// it did not take asks it to end by the rule and takes the socket once it
// has gone, rather than running beside it without one.
TEST(Startup, AListenerWithoutTheLockIsAskedToEndByTheRule) {
  Harness older;
  older.with_instance();
  ASSERT_TRUE(identity::ensure_support_dir(older.deps.support));
  ASSERT_TRUE(older.socket->listen());
  older.socket->start([](std::vector<std::string>) { return false; });
  older.write_pid(std::to_string(::getpid()));  // what its start wrote
  Harness h;
  h.deps.support = older.deps.support;
  h.with_instance();
  h.deps.previous_instance_wait = std::chrono::milliseconds(100);
  h.deps.handover_wait = std::chrono::milliseconds(500);
  std::thread ending;
  h.runner.on_kill = [&older, &ending](const process::Spec& kill) {
    if (kill.args.front() != "-15") return;
    ending = std::thread([&older] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      older.socket->stop();
    });
  };
  std::optional<std::uint32_t> listener;
  const auto road = hand_over_deep_links(h.deps, &listener);
  ASSERT_EQ(road, LinkHandover::TakeOver);
  EXPECT_EQ(claim_instance(h.deps, road, listener), InstanceClaim::Instance);
  ASSERT_TRUE(ending.joinable());
  ending.join();
  ASSERT_EQ(h.runner.calls.size(), 2u);  // ps, kill -15
  EXPECT_EQ(h.runner.calls[1].args, (std::vector<std::string>{"-15", std::to_string(::getpid())}));
  EXPECT_TRUE(h.socket->listening());
  EXPECT_EQ(read(h.pid_file()), "4000");
}

// An instance is asked to make way only by a start that is about to end it:
// one whose pid file names another process (or none, on a read-only
// folder) asks nothing, so the instance goes on taking links.
TEST(Startup, OnlyAStartThatEndsTheInstanceAsksItToMakeWay) {
  Harness previous;
  previous.deps.own_pid = 4242;  // not what its socket's credentials say
  previous.with_instance();
  ASSERT_EQ(claim_instance(previous.deps, LinkHandover::StartHere), InstanceClaim::Instance);
  int asked_to_make_way = 0;
  previous.socket->start([](std::vector<std::string> links) { return !links.empty(); }, std::chrono::seconds(2),
                         [&asked_to_make_way] {
                           ++asked_to_make_way;
                           return true;
                         });
  Harness h;
  h.deps.support = previous.deps.support;
  h.with_instance();
  h.deps.handover_wait = std::chrono::milliseconds(500);
  std::optional<std::uint32_t> listener;
  const auto road = hand_over_deep_links(h.deps, &listener);
  ASSERT_EQ(road, LinkHandover::TakeOver);
  EXPECT_EQ(claim_instance(h.deps, road, listener), InstanceClaim::HandedOver);
  EXPECT_EQ(asked_to_make_way, 0);
  EXPECT_TRUE(h.runner.calls.empty());
  platform::DeepLinkHandover later(h.socket->socket_path(), "corvenly://", ::geteuid());
  EXPECT_EQ(later.deliver({"corvenly://a"}), platform::DeepLinkHandover::Delivery::Delivered);
  previous.socket->stop();
}

// A start without links ends the instance by the rule only when the
// instance has nothing of the person's under way: while a link waits for
// its page, or a sign-in one began may still run, the instance takes the
// start (its window comes forward), at its first message and when it is
// asked to make way. Once it made way it takes no links: their start takes
// the place, or hands them to the start that does.
TEST(Startup, APlainStartEndsNoInstanceThatHoldsASignIn) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::vector<std::string> queued;
    std::optional<Clock::duration> last_link_ago;
    bool taken;
  };
  const Case cases[] = {
      {"nothing of a sign-in", {}, std::nullopt, false},
      {"a link waiting for the page", {"corvenly://auth-callback?code=1"}, std::nullopt, true},
      {"a link handed to the page a minute ago", {}, std::chrono::minutes(1), true},
      {"a link handed to the page three minutes ago", {}, std::chrono::minutes(3), false},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<PendingDeepLinks>(c.queued);
    {
      auto guard = queue->links.lock_ignoring_poison();
      queue->drained = c.queued.empty();
      queue->last_link = c.last_link_ago ? std::optional(Clock::now() - *c.last_link_ago) : std::nullopt;
    }
    auto status = std::make_shared<StoreStatus>();
    status->opened("");
    auto take = handover_target(queue, status);
    auto make_way = make_way_target(queue, status);
    EXPECT_EQ(take({}), c.taken) << c.name;
    EXPECT_EQ(make_way(), !c.taken) << c.name;
    if (!c.taken) {
      EXPECT_FALSE(take({"corvenly://auth-callback?code=2"})) << c.name;
      EXPECT_FALSE(queue->links.lock_ignoring_poison()->size() > c.queued.size()) << c.name;
    }
  }
  // While the store is prepared it takes the start too.
  auto queue = std::make_shared<PendingDeepLinks>(std::vector<std::string>{});
  auto preparing = std::make_shared<StoreStatus>();
  EXPECT_TRUE(handover_target(queue, preparing)({}));
  EXPECT_FALSE(make_way_target(queue, preparing)());
}

TEST(Startup, RegistersStateAndHooksInOrder) {
  Harness h;
  h.write_pid("4242");
  auto builder = prepare_shell(h.deps);
  EXPECT_TRUE(h.runner.calls.empty());  // the instance was claimed before
  EXPECT_EQ(read(h.pid_file()), "4000");
  EXPECT_EQ(builder.state().names(),
            (std::vector<std::string>{"DesktopEngine", "PendingDeepLinks", "UpdateService", "StoreStatus"}));
  EXPECT_EQ(builder.installed_hooks(), (std::vector<std::string>{"window_event", "setup", "page_load", "command"}));
  EXPECT_EQ(h.engines.opened, (std::vector<std::string>{(h.deps.support.dir / "corvenly_local.sqlite3").string()}));
  auto engine = builder.state().get<TestEngine>();
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->store_file, h.deps.support.dir / "corvenly_local.sqlite3");
}

// The store file cannot be made: the engine runs on a store in memory, and
// the page is told why.
TEST(Startup, AnUnwritableSupportFolderGivesTheInMemoryEngineAndSaysSo) {
  Harness h;
  fs::create_directories(h.deps.support.dir);
  ::chmod(h.deps.support.dir.c_str(), 0500);
  DesktopEngineFactory real;
  h.deps.engines = &real;
  ::testing::internal::CaptureStderr();
  auto builder = prepare_shell(h.deps);
  auto engine = builder.state().get<engine::DesktopEngine>();
  ASSERT_TRUE(engine);
  engine->wait_until_open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(engine->use_keychain);  // the in-memory engine
    EXPECT_FALSE(fs::exists(h.pid_file()));
    EXPECT_NE(builder.state().get<StoreStatus>()->page_script().find("so this time nothing is kept"),
              std::string::npos);
  }
}

TEST(StartupDeathTest, NoEngineAtAllIsFatal) {
  Harness h;
  h.engines.outcome.failure = "out of \"memory\"\n";
  EXPECT_EXIT(prepare_shell(h.deps), ::testing::ExitedWithCode(101),
              "^Failed to initialize Corvenly DesktopEngine: \"out of \\\\\"memory\\\\\"\\\\n\"\n$");
}

TEST(StartupDeathTest, ConfigurationAndBuildFailuresAreFatal) {
  EXPECT_EXIT(generate_config_on_thread([]() -> Result<platform::AppConfig> { return fail("bad record"); }),
              ::testing::ExitedWithCode(101), "^the generated context failed during its creation: bad record\n$");
  EXPECT_EXIT(generate_config_on_thread([]() -> Result<platform::AppConfig> { throw std::runtime_error("boom"); }),
              ::testing::ExitedWithCode(101), "boom");
  Harness h;
  h.backend.build_error = "no display";
  EXPECT_EXIT(run_desktop_shell(h.deps), ::testing::ExitedWithCode(101),
              "^error while building Corvenly desktop application: no display\n$");
}

TEST(Startup, TheConfigurationIsMadeOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  bool other_thread = false;
  const auto main_thread = pthread_self();
  auto config = generate_config_on_thread([&]() -> Result<platform::AppConfig> {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    other_thread = !pthread_equal(pthread_self(), main_thread);
    platform::AppConfig c;
    c.product_name = "made";
    return c;
  });
  EXPECT_EQ(config.product_name, "made");
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, kConfigThreadStack);
}

TEST(Shell, RunsSetupBeforeReadyThenServesLoadsFocusCommandsAndExit) {
  Harness h({"corvenly-desktop", "corvenly://auth-callback?a=1", "corvenly://auth-callback?b=\"2\""});
  DesktopEngineFactory engines;  // the real engine, on a store in the temporary home
  h.deps.engines = &engines;
  h.backend.while_running = [&h](FakeApp& app) {
    EXPECT_EQ(h.log, (std::vector<std::string>{"new_service", "start"}));
    EXPECT_EQ(app.run_events, (std::vector<std::string>{"Ready"}));
    auto* main = app.fake_window("main");
    ASSERT_NE(main, nullptr);
    // A new store opens at once; once it has, a page hears nothing of it.
    app.state().get<engine::DesktopEngine>()->wait_until_open();
    app.pump();
    main->fake_webview().scripts.clear();
    app.load_page("main");
    app.load_page("main");
    const auto& scripts = main->fake_webview().scripts;
    ASSERT_EQ(scripts.size(), 4u);
    EXPECT_EQ(scripts[0], DESKTOP_INIT_SCRIPT);
    EXPECT_EQ(scripts[1], auth_callback_script("corvenly://auth-callback?a=1"));
    EXPECT_EQ(scripts[2], auth_callback_script("corvenly://auth-callback?b=\"2\""));
    EXPECT_EQ(scripts[3], DESKTOP_INIT_SCRIPT);  // the queue was drained once

    app.focus("main", false);
    app.focus("main", true);

    // The real bridge answers through the platform's responder.
    auto status = app.invoke("desktop_get_status");
    ASSERT_TRUE(status) << status.error();
    auto parsed = json::parse(*status);
    ASSERT_TRUE(parsed) << *status;
    EXPECT_EQ((*parsed)["product_name"], "Corvenly");
    EXPECT_EQ((*parsed)["local_item_count"], 0);
    auto bad_args = app.invoke("desktop_get_library_item", "{}");
    ASSERT_FALSE(bad_args);
    EXPECT_EQ(bad_args.error(),
              "invalid args `itemId` for command `desktop_get_library_item`: command desktop_get_library_item "
              "missing required key itemId");
    for (const char* name : {"desktop_get_statu", "DESKTOP_GET_STATUS", "desktop_get_status ", ""}) {
      auto reply = app.invoke(name);
      ASSERT_FALSE(reply) << name;
      EXPECT_EQ(reply.error(), "Command " + std::string(name) + " not found");
    }
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(h.deps), 0);
  EXPECT_EQ(h.log, (std::vector<std::string>{"new_service", "start", "on_focus", "install_on_exit"}));
  EXPECT_EQ(h.backend.builds, 1);
}

// A sign-out cut short left the person's data in the web view: it goes
// before the first page, and the mark only once that and the store's part
// are done.
TEST(Shell, ASignOutCutShortClearsTheWebViewsDataBeforeTheFirstPage) {
  Harness h;
  testing::MemoryKeychain keychain;
  keychain.item = R"({"token":"tok","user_id":"u"})";
  engine::EngineEnvironment environment;
  environment.keychain = &keychain;
  DesktopEngineFactory engines(environment);
  h.deps.engines = &engines;
  const fs::path mark = h.deps.support.dir / (std::string(kStoreFileName) + ".signing-out");
  fs::create_directories(h.deps.support.dir);
  std::ofstream(mark).flush();
  h.backend.while_running = [&](FakeApp& app) {
    EXPECT_EQ(app.website_data_clears, 1);  // when the app was built, before any window
    // The keyring's delete comes once the store is handed out.
    app.state().get<engine::DesktopEngine>()->stop_opening();
    EXPECT_FALSE(keychain.item);
    EXPECT_FALSE(fs::exists(mark));
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(h.deps), 0);

  // A start without the mark clears nothing.
  Harness again;
  again.deps.engines = &engines;
  again.deps.support.dir = h.deps.support.dir;
  again.backend.while_running = [](FakeApp& app) {
    EXPECT_EQ(app.website_data_clears, 0);
    app.exit(0);
  };
  EXPECT_EQ(run_desktop_shell(again.deps), 0);
}

// The way out as the program takes it (the loop ends, the application and
// the state registry that holds the engine go, then main's _Exit): a start
// whose opener still looks at a folder on a hung mount ends within the
// factory's wait, its engine kept past the application.
TEST(Shell, TheWayOutEndsWithinItsBoundWhileAFolderHangs) {
  Harness h;
  testing::HungFiles hung;
  testing::MemoryKeychain keychain;
  engine::EngineEnvironment environment;
  environment.keychain = &keychain;
  environment.files = &hung;
  // Copies a sign-out left behind in a folder: each start retries them.
  const fs::path folder = h.home.path / "Markdown";
  fs::create_directories(folder);
  fs::create_directories(h.deps.support.dir);
  {
    auto store = db::LocalDatabase::open_file(h.deps.support.dir / std::string(kStoreFileName)).value();
    const db::VaultFileRecord left{"i1", "Left.md", std::string(64, 'a'), {}, {}, {}, "t"};
    ASSERT_TRUE(store.leave_vault_root(folder.string(), {left}, {}, db::LeftBy::SignOut));
  }
  auto engines = std::make_unique<DesktopEngineFactory>(environment, nullptr, std::chrono::milliseconds(100));
  h.deps.engines = engines.get();
  h.backend.while_running = [&](FakeApp& app) {
    hung.entered.get_future().wait();
    app.exit(0);
  };
  // Should the way out wait for the folder, this lets it go in the end.
  std::promise<void> returned;
  std::atomic<bool> waited_out{false};
  std::thread watchdog([&, done = returned.get_future()] {
    if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return;
    waited_out = true;
    hung.release();
  });
  EXPECT_EQ(run_desktop_shell(h.deps), 0);
  returned.set_value();
  watchdog.join();
  EXPECT_FALSE(waited_out.load());
  if (!waited_out.load()) hung.release();
  engines.reset();  // the engine kept goes, its opener done
}

TEST(Shell, ADeepLinkQueueThatIsPoisonedOrMissingDeliversNothing) {
  Harness h({"corvenly-desktop", "corvenly://auth-callback?a=1"});
  h.backend.while_running = [](FakeApp& app) {
    auto queue = app.state().get<PendingDeepLinks>();
    queue->links.lock_ignoring_poison().poison();
    app.load_page("main");
    EXPECT_EQ(app.fake_window("main")->fake_webview().scripts,
              (std::vector<std::string>{std::string(DESKTOP_INIT_SCRIPT)}));
  };
  run_desktop_shell(h.deps);

  // Without the state at all, the hook still runs the start script, and a
  // failing evaluation changes nothing.
  platform::Builder empty;
  FakeApp app(std::move(empty), platform::AppConfig{});
  testing::FakeWebview view("main");
  view.fail_evaluation = true;
  handle_page_load(app, view, platform::PageLoad{});
  EXPECT_EQ(view.scripts, (std::vector<std::string>{std::string(DESKTOP_INIT_SCRIPT)}));
}

// What the person is told about the store, and how the page hears it.
TEST(StoreStatus, NoticesAndTheirScript) {
  using Kind = engine::StoreOpening::Kind;
  struct Case {
    engine::StoreOpening opening;
    std::string notice;
  };
  const Case cases[] = {
      {{Kind::File, {db::Rebuild::NotNeeded, ""}, ""}, ""},
      {{Kind::File, {db::Rebuild::Done, ""}, ""}, ""},
      {{Kind::File, {db::Rebuild::NoSpace, "921 MiB needed, 36 MiB free"}, ""}, std::string(kDiskFullNotice)},
      {{Kind::File, {db::Rebuild::ReadOnly, ""}, ""}, std::string(kReadOnlyNotice)},
      {{Kind::File, {db::Rebuild::Failed, "disk I/O error"}, ""},
       "Corvenly could not prepare the offline copy of your Library (disk I/O error). Your Library still shows "
       "and can be searched, more slowly. Corvenly tries again the next time it starts."},
      {{Kind::InMemory, {}, "unable to open database file"},
       "Corvenly could not open the offline copy of your Library (unable to open database file), so this time "
       "nothing is kept on this computer, your sign-in included. Once that is fixed, start Corvenly again: "
       "whoever was signed in before is then signed in again, with their Library, unless someone signs out in "
       "the meantime."},
      {{Kind::Stopped, {}, ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store_notice(c.opening), c.notice) << c.notice;

  EXPECT_EQ(store_status_script(true, ""),
            "window.__CORVENLY_STORE_STATUS__ = {\"state\":\"preparing\"}; window.dispatchEvent(new "
            "CustomEvent('corvenly:store-status', { detail: window.__CORVENLY_STORE_STATUS__ }));");
  EXPECT_EQ(store_status_script(false, "a \"b\"\n</script>"),
            "window.__CORVENLY_STORE_STATUS__ = {\"state\":\"ready\",\"notice\":\"a \\\"b\\\"\\n</script>\"}; "
            "window.dispatchEvent(new CustomEvent('corvenly:store-status', { detail: "
            "window.__CORVENLY_STORE_STATUS__ }));");
}

TEST(BridgeGlue, ShellServicesFollowTheApplication) {
  PlatformShellServices services;
  EXPECT_TRUE(services.is_main_thread());
  bool ran = false;
  auto early = services.run_on_main_thread([&ran] { ran = true; });
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), PlatformShellServices::kEnded);
  EXPECT_FALSE(services.main_window_exists());

  platform::AppConfig config;
  config.windows.push_back(platform::WindowConfig{.label = "main"});
  FakeApp app(platform::Builder{}, std::move(config));
  app.folder_choice = "/home/someone/Notes";
  services.attach(app);
  EXPECT_TRUE(services.main_window_exists());
  bool off_main = true;
  std::thread([&] {
    off_main = !services.is_main_thread();
    EXPECT_TRUE(services.run_on_main_thread([&ran] { ran = true; }));
    services.show_main_window();
    services.focus_main_window();
  }).join();
  EXPECT_TRUE(off_main);
  std::optional<std::string> chosen;
  services.choose_folder("Choose the Markdown folder", [&chosen](std::optional<std::string> p) { chosen = p; });
  app.pump();
  EXPECT_TRUE(ran);
  EXPECT_EQ(app.fake_window("main")->ops, (std::vector<std::string>{"show", "set_focus"}));
  EXPECT_EQ(app.chooser_messages, (std::vector<std::string>{"Choose the Markdown folder"}));
  EXPECT_EQ(chosen, "/home/someone/Notes");

  services.detach();
  EXPECT_FALSE(services.run_on_main_thread([] {}));
  services.unminimize_main_window();
  EXPECT_EQ(app.pump(), 0u);
}

TEST(DeepLinks, JsonStringLiteralAndCallbackScript) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {"corvenly://auth-callback?code=a/b", R"("corvenly://auth-callback?code=a/b")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \xe2\x80\xa8\""},
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_literal(c.text), c.literal) << c.text;

  EXPECT_EQ(auth_callback_script("corvenly://x\"y"),
            "window.__CORVENLY_PENDING_AUTH_CALLBACKS__ = window.__CORVENLY_PENDING_AUTH_CALLBACKS__ || []; "
            "window.__CORVENLY_PENDING_AUTH_CALLBACKS__.push(\"corvenly://x\\\"y\"); "
            "window.dispatchEvent(new CustomEvent('corvenly:auth-callback', { detail: { url: "
            "\"corvenly://x\\\"y\" } }));");
}

TEST(AppConfig, WindowPolicyAndIcon) {
  crypto::SystemRandom random;
  auto config = generate_app_config(assets::fixture_asset_table(), random);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->product_name, "Corvenly");
  EXPECT_EQ(config->version, "1.0.0");
  EXPECT_EQ(config->identifier, identity::BUNDLE_IDENTIFIER);
  ASSERT_EQ(config->windows.size(), 1u);
  const auto& w = config->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Corvenly");
  EXPECT_EQ(w.entry, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1320, 860));
  EXPECT_EQ(w.min_width, 960);
  EXPECT_EQ(w.min_height, 640);
  EXPECT_FALSE(w.max_width || w.max_height);
  EXPECT_TRUE(w.visible && w.focused && w.resizable && w.decorations && w.javascript_enabled);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.always_on_top || w.zoom_hotkeys || w.incognito);
  EXPECT_EQ(config->csp_exempt_directives, (std::vector<std::string>{"style-src"}));
  EXPECT_EQ(config->deep_link_schemes, (std::vector<std::string>{"corvenly"}));
  ASSERT_TRUE(config->default_window_icon);
  EXPECT_EQ(config->default_window_icon->rgba.size(), 4096u);

  std::vector<std::string> names;
  for (const auto& d : assets::parse_policy(config->content_security_policy)) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "style-src", "font-src", "img-src",
                                             "media-src", "connect-src", "frame-src", "object-src", "base-uri",
                                             "frame-ancestors"}));
  const auto directives = assets::parse_policy(config->content_security_policy);
  EXPECT_EQ(directives[2].sources, (std::vector<std::string>{"'self'", "'unsafe-inline'", "https://fonts.googleapis.com"}));
  EXPECT_EQ(directives[4].sources, directives[5].sources);
  EXPECT_EQ(directives[8].sources, (std::vector<std::string>{"'none'"}));
  EXPECT_TRUE(config->content_security_policy.ends_with("frame-ancestors 'none';"));

  // The record's asset source serves the entry document with the policy.
  auto served = config->assets->serve("/");
  ASSERT_TRUE(served);
  ASSERT_EQ(served->headers.size(), 1u);
  EXPECT_NE(served->headers[0].second.find("style-src 'self' 'unsafe-inline' https://fonts.googleapis.com;"),
            std::string::npos);
}

}  // namespace
}  // namespace corvenly::shell_commands
