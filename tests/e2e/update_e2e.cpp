// Self-update end to end, under Xvfb: the program's start-up path with the
// real engine, the real window and page, and the native update driver given
// a loopback release server (TLS, a test certificate), a test signing key
// and an installed bundle in a scratch "Applications" folder. The periodic
// check finds the offer, downloads, verifies and stages it, the alert is
// answered with xdotool, and the bundle is swapped in: relaunched at once
// after "Restart now", or at exit after "Later".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/asset_table.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "shell_commands/hooks.hpp"
#include "shell_commands/startup.hpp"
#include "support/desktop_session.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/update_fixtures.hpp"
#include "support/xvfb.hpp"
#include "update_native/driver.hpp"

extern char** environ;

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Output to /dev/null; `close_fd` closed in the child.
pid_t spawn(const std::vector<std::string>& args, const std::optional<fs::path>& cwd, int close_fd = -1) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (close_fd >= 0) posix_spawn_file_actions_addclose(&actions, close_fd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

using testing::Xvfb;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

process::Output run(std::vector<std::string> command) {
  process::Spec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  auto out = process::SystemRunner::instance().run(spec);
  return out ? *out : process::Output{};
}

template <class Done>
bool wait_until(Done done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// The release endpoint: static files over TLS on 127.0.0.1, and a curl that
// trusts its certificate.
class ReleaseServer {
 public:
  explicit ReleaseServer(const fs::path& root) : www_(root / "www"), curl_script_(root / "curl") {
    fs::create_directories(www_);
    const fs::path cert = root / "cert.pem";
    const fs::path key = root / "key.pem";
    run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(), "-out",
         cert.string(), "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
    port_ = free_port();
    pid_ = spawn({"/usr/bin/openssl", "s_server", "-quiet", "-WWW", "-accept", "127.0.0.1:" + std::to_string(port_),
                  "-cert", cert.string(), "-key", key.string()},
                 www_);
    wait_until([this] { return accepts(port_); }, 10s);
    testing::write_file(curl_script_, "#!/bin/sh\nexec /usr/bin/curl --cacert '" + cert.string() +
                                          "' --noproxy '*' \"$@\"\n");
    fs::permissions(curl_script_, fs::perms(0755));
    curl_ = https::Curl(process::SystemRunner::instance(), curl_script_.string());
  }
  ~ReleaseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
  void put(const std::string& path, const fs::path& file) {
    fs::create_directories((www_ / path).parent_path());
    fs::copy_file(file, www_ / path, fs::copy_options::overwrite_existing);
  }
  void put_text(const std::string& path, std::string_view text) { testing::write_file(www_ / path, text); }
  const https::Curl& curl() const { return curl_; }

 private:
  fs::path www_;
  fs::path curl_script_;
  int port_ = 0;
  pid_t pid_ = -1;
  https::Curl curl_;
};

struct Findings {
  std::string failure;
  std::string alert_title;
  std::string page_states;  // read while the alert is on screen
  int exit_code = -1;
  bool closed_after_loop = false;  // main-thread work refused once the loop ended
};

// One installed bundle, one signed offer of a newer one, one run of the app.
class Scenario {
 public:
  explicit Scenario(std::string key) : key_(std::move(key)) {}

  Findings run_app() {
    ReleaseServer server(dir.path / "server");
    release_ = testing::make_test_release(
        dir.path, "new", "#!/bin/sh\necho \"relaunched $*\" > '" + relaunch_marker().string() + "'\n");
    server.put_text("api/v2/desktop/releases/latest.json",
                    release_.manifest("1.1.0", 150, server.origin() + "/Corvenly.app.tar.gz"));
    server.put("Corvenly.app.tar.gz", release_.archive);
    installed_ = testing::make_test_bundle(dir.path / "Applications", "old");

    std::promise<void> page_ready;
    auto ready = page_ready.get_future().share();
    update_native::DriverSettings settings = update_native::DriverSettings::system();
    settings.api_origin = server.origin();
    settings.stage_root = support_dir() / "updates";
    settings.running_executable = installed_ / "Contents" / "MacOS" / "Corvenly";
    settings.tools = testing::test_tools(release_, server.curl());
    settings.release_curl = server.curl();
    settings.first_check_delay = 0s;
    // The first check waits for the page's listener; the thread ends after it.
    settings.sleep = [ready](std::chrono::seconds duration) {
      if (duration != 0s) return false;
      return ready.wait_for(60s) == std::future_status::ready;
    };
    update_native::NativeUpdateDriver driver(std::move(settings));

    platform::gtk::GtkBackend backend({"corvenly-desktop"});
    shell_commands::DesktopEngineFactory engines;
    auto services = std::make_shared<shell_commands::PlatformShellServices>();
    shell_commands::InstanceTools tools{process::SystemRunner::instance()};
    shell_commands::ShellDeps deps;
    deps.args = {"corvenly-desktop"};
    deps.support = identity::SupportDirLocation{support_dir(), std::nullopt};
    deps.own_pid = static_cast<std::uint32_t>(::getpid());
    deps.backend = &backend;
    deps.engines = &engines;
    deps.updates = &driver;
    deps.commands = shell_commands::bridge_command_handler(services, &driver);
    deps.after_loop = [services] { services->detach(); };
    deps.tools = &tools;
    deps.assets = &assets::embedded_asset_table();
    deps.random = &crypto::SystemRandom::instance();

    Findings findings;
    std::unique_ptr<platform::App> app;
    std::thread person;
    auto builder = shell_commands::prepare_shell(deps);
    auto original_hook = builder.hooks().page_load;
    bool loaded = false;
    builder.on_page_load([&](platform::AppHandle& handle, platform::Webview& view, const platform::PageLoad& load) {
      original_hook(handle, view, load);
      if (std::exchange(loaded, true)) return;
      (void)view.evaluate_script(
          "window.__updateStates = []; window.addEventListener('corvenly:desktop-update-status', "
          "e => window.__updateStates.push(e.detail.state));");
      person = std::thread([&, promise = std::move(page_ready)]() mutable {
        act_as_the_person(*app, findings, std::move(promise));
      });
    });
    auto config = shell_commands::generate_config_on_thread(
        [&deps] { return shell_commands::generate_app_config(*deps.assets, *deps.random); });
    auto built = backend.build(std::move(builder), std::move(config));
    if (!built) {
      findings.failure = "build: " + built.error();
      return findings;
    }
    app = std::move(*built);
    g_timeout_add_seconds(
        80,
        [](gpointer data) -> gboolean {
          static_cast<platform::App*>(data)->exit(1);
          return G_SOURCE_REMOVE;
        },
        app.get());
    auto code = app->run(shell_commands::make_run_event_handler(driver));
    if (deps.after_loop) deps.after_loop();
    findings.exit_code = code ? *code : -1;
    findings.closed_after_loop = !app->run_on_main([] {}).has_value();
    if (person.joinable()) person.join();
    return findings;
  }

  fs::path support_dir() const { return dir.path / "support"; }
  fs::path relaunch_marker() const { return dir.path / "relaunched"; }
  std::string installed_marker() const { return testing::read_file(installed_ / "Contents/Resources/marker"); }

  testing::ScratchDir dir{"update-e2e"};

 private:
  // What the person does: clicks into the window, waits for the update
  // alert, and answers it with the scenario's key.
  void act_as_the_person(platform::App& app, Findings& findings, std::promise<void> page_ready) {
    auto ids = [](const std::string& name) {
      return run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", name}).stdout_text;
    };
    std::string main_window;
    wait_until([&] { return !(main_window = ids("^Corvenly$")).empty(); }, 30s);
    main_window = main_window.substr(0, main_window.find('\n'));
    run({"/usr/bin/xdotool", "windowfocus", "--sync", main_window});
    page_ready.set_value();

    const std::string title = "A newer version of Corvenly is ready";
    std::string alert;
    if (!wait_until([&] { return !(alert = ids("^" + title + "$")).empty(); }, 60s)) {
      findings.failure = "no update alert appeared";
      (void)app.run_on_main([&app] { app.exit(2); });
      return;
    }
    findings.alert_title = title;
    alert = alert.substr(0, alert.find('\n'));

    // What the page received so far, read in the page itself.
    std::promise<std::string> states;
    auto read = states.get_future();
    (void)app.run_on_main([&app, &states] {
      webkit_web_view_evaluate_javascript(
          platform::gtk::native_webview(app, "main"), "JSON.stringify(window.__updateStates)", -1, nullptr,
          nullptr, nullptr,
          [](GObject* object, GAsyncResult* result, gpointer data) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
            std::string text;
            if (value != nullptr) {
              char* s = jsc_value_to_string(value);
              text = s ? s : "";
              g_free(s);
              g_object_unref(value);
            }
            static_cast<std::promise<std::string>*>(data)->set_value(text);
          },
          &states);
    });
    if (read.wait_for(20s) == std::future_status::ready) findings.page_states = read.get();

    run({"/usr/bin/xdotool", "windowfocus", "--sync", alert});
    run({"/usr/bin/xdotool", "key", "--clearmodifiers", key_});
    if (key_ == "Escape") {
      // "Later", then the person quits.
      wait_until([&] { return ids("^" + title + "$").empty(); }, 20s);
      (void)app.run_on_main([&app] { app.exit(0); });
    }
  }

  std::string key_;
  testing::TestRelease release_;
  fs::path installed_;
};

class UpdateE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static Xvfb xvfb;
    display_ok_ = xvfb.start();
    static testing::FreshHome home;
    testing::set_window_test_environment();
  }
  void SetUp() override { ASSERT_TRUE(display_ok_) << "Xvfb did not start"; }
  static inline bool display_ok_ = false;
};

const char* const kStates = R"(["checking","downloading","ready"])";

TEST_F(UpdateE2E, RestartNowSwapsInTheNewBundleAndRelaunchesIt) {
  Scenario scenario("Return");
  const Findings findings = scenario.run_app();
  ASSERT_TRUE(findings.failure.empty()) << findings.failure;
  EXPECT_EQ(findings.alert_title, "A newer version of Corvenly is ready");
  EXPECT_EQ(findings.page_states, kStates);
  EXPECT_EQ(findings.exit_code, 0);
  EXPECT_TRUE(findings.closed_after_loop);
  EXPECT_EQ(scenario.installed_marker(), "new");
  EXPECT_TRUE(wait_until([&] { return fs::exists(scenario.relaunch_marker()); }, 10s)) << "not relaunched";
  EXPECT_EQ(testing::read_file(scenario.relaunch_marker()), "relaunched \n");
  EXPECT_FALSE(fs::exists(scenario.dir.path / "Applications/.Corvenly.app.incoming"));
  EXPECT_FALSE(fs::exists(scenario.dir.path / "Applications/.Corvenly.app.previous"));
}

TEST_F(UpdateE2E, LaterInstallsTheStagedBundleWhenTheAppQuits) {
  Scenario scenario("Escape");
  const Findings findings = scenario.run_app();
  ASSERT_TRUE(findings.failure.empty()) << findings.failure;
  EXPECT_EQ(findings.page_states, kStates);
  EXPECT_EQ(findings.exit_code, 0);
  EXPECT_EQ(scenario.installed_marker(), "new");
  EXPECT_FALSE(fs::exists(scenario.relaunch_marker()));
}

}  // namespace
}  // namespace corvenly
