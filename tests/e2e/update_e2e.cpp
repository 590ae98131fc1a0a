// Self-update end to end, under Xvfb: the program's start-up path with the
// real engine, the real window and page, and the native update driver given
// a loopback release server (TLS, a test certificate), a test signing key
// and an installed bundle in a scratch "Applications" folder. The periodic
// check finds the offer, downloads, verifies and stages it, the alert is
// answered with xdotool, and the bundle is swapped in: relaunched at once
// after "Restart now", or at exit after "Later" or a quit while the alert is
// open.
#include <gtest/gtest.h>

#include <sys/stat.h>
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
#include "support/tls_file_server.hpp"
#include "support/desktop_session.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/update_fixtures.hpp"
#include "support/xvfb.hpp"
#include "update_native/driver.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::Xvfb;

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

// What the person does while the update alert is open: a key for the alert,
// or "Quit Corvenly" from the status-bar menu.
constexpr const char* kQuitFromStatusBar = "quit from the status-bar menu";

GtkMenuItem* menu_item(GtkWidget* menu, std::string_view label) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it != nullptr && found == nullptr; it = it->next) {
    if (!GTK_IS_MENU_ITEM(it->data)) continue;
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(it->data));
    if (text != nullptr && label == text) found = GTK_MENU_ITEM(it->data);
  }
  g_list_free(children);
  return found;
}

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
    testing::TlsFileServer server(dir.path / "server");
    release_ = testing::make_test_release(dir.path, "new", relaunch_marker());
    server.put_text("api/v2/desktop/releases/latest.json",
                    release_.manifest("1.1.0", 150, server.origin() + "/Corvenly.app.tar.gz"));
    server.put("Corvenly.app.tar.gz", release_.archive);
    installed_ = testing::make_test_bundle(dir.path / "Applications", "old");
    if (before_start) before_start(installed_);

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

  // What the app's folder holds before the program starts; what happens
  // to it after "Later", before the person quits.
  std::function<void(const fs::path& installed)> before_start;
  std::function<void(const fs::path& installed)> before_quit;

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

    if (key_ == kQuitFromStatusBar) {
      (void)app.run_on_main([&app] {
        GtkMenu* tray = platform::gtk::native_tray_menu(app);
        if (GtkMenuItem* quit = tray ? menu_item(GTK_WIDGET(tray), "Quit Corvenly") : nullptr) {
          gtk_menu_item_activate(quit);
        } else {
          app.exit(3);
        }
      });
      if (!wait_until([&] { return ids("^" + title + "$").empty(); }, 10s)) {
        findings.failure = "the alert stayed open after Quit";
        run({"/usr/bin/xdotool", "windowfocus", "--sync", alert});
        run({"/usr/bin/xdotool", "key", "--clearmodifiers", "Escape"});
      }
      return;
    }
    run({"/usr/bin/xdotool", "windowfocus", "--sync", alert});
    run({"/usr/bin/xdotool", "key", "--clearmodifiers", key_});
    if (key_ == "Escape") {
      // "Later", then the person quits.
      wait_until([&] { return ids("^" + title + "$").empty(); }, 20s);
      if (before_quit) before_quit(installed_);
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
  // Nothing of the swap stays beside the app.
  for (const auto& entry : fs::directory_iterator(scenario.dir.path / "Applications")) {
    EXPECT_EQ(entry.path().filename(), "Corvenly.app");
  }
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

// Another release of the app, marked `marker`, in a folder of its own.
fs::path other_release(const fs::path& dir, const std::string& marker, const std::string& version,
                       std::uint64_t build) {
  return testing::make_test_bundle(dir, marker, "Corvenly.app", testing::test_bundle_identity(), version, build);
}

std::vector<std::string> beside(const fs::path& installed) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
    if (entry.path() != installed) names.push_back(entry.path().filename().string());
  }
  return names;
}

// A newer release unpacked over the app's folder after "Later" (an install
// by hand, or a package manager's upgrade in place): it keeps the folder,
// and the install at exit leaves it, as it leaves one moved there.
TEST_F(UpdateE2E, TheInstallAtExitLeavesANewerReleaseUnpackedOverTheApp) {
  Scenario scenario("Escape");
  scenario.before_quit = [&](const fs::path& installed) {
    const fs::path by_hand = scenario.dir.path / "by-hand";
    other_release(by_hand, "newer", "2.0.0", 200);
    testing::tar_gz(by_hand, scenario.dir.path / "newer.tar.gz", {"Corvenly.app"});
    const auto out = run({"/usr/bin/tar", "-xzf", (scenario.dir.path / "newer.tar.gz").string(), "-C",
                          installed.parent_path().string()});
    EXPECT_TRUE(out.success()) << out.stderr_text;
  };
  const Findings findings = scenario.run_app();
  ASSERT_TRUE(findings.failure.empty()) << findings.failure;
  EXPECT_EQ(findings.exit_code, 0);
  EXPECT_EQ(scenario.installed_marker(), "newer");
  EXPECT_FALSE(fs::exists(scenario.relaunch_marker()));
  EXPECT_EQ(beside(scenario.dir.path / "Applications" / "Corvenly.app"), std::vector<std::string>{});
}

// A start after a kill between the two exchanges of a swap back: the app's
// path holds that swap's copy, and beside it, under the copy's name, the
// newer release someone put in place in the instant of its exchange. The
// start puts that release back; the run then finds its path holds another
// bundle than it started from, and the install at exit leaves it.
TEST_F(UpdateE2E, AStartPutsBackANewerReleaseASwapBackLeftAside) {
  Scenario scenario("Escape");
  scenario.before_start = [&](const fs::path& installed) {
    struct stat copy {};
    ASSERT_EQ(::stat(installed.c_str(), &copy), 0);
    const fs::path aside = installed.parent_path() / (".Corvenly.app.incoming-1-0.copy-" +
                                                      std::to_string(copy.st_dev) + "-" + std::to_string(copy.st_ino));
    fs::rename(other_release(scenario.dir.path / "by-hand", "newer", "2.0.0", 200), aside);
  };
  const Findings findings = scenario.run_app();
  ASSERT_TRUE(findings.failure.empty()) << findings.failure;
  EXPECT_EQ(findings.exit_code, 0);
  EXPECT_EQ(scenario.installed_marker(), "newer");
  EXPECT_FALSE(fs::exists(scenario.relaunch_marker()));
  EXPECT_EQ(beside(scenario.dir.path / "Applications" / "Corvenly.app"), std::vector<std::string>{});
}

// The quit ends the alert's own loop; the alert counts as dismissed, so the
// staged build goes in at exit and nothing is relaunched.
TEST_F(UpdateE2E, QuitFromTheStatusBarWhileTheAlertIsOpenEndsTheProgram) {
  Scenario scenario(kQuitFromStatusBar);
  const Findings findings = scenario.run_app();
  ASSERT_TRUE(findings.failure.empty()) << findings.failure;
  EXPECT_EQ(findings.exit_code, 0);
  EXPECT_TRUE(findings.closed_after_loop);
  EXPECT_EQ(scenario.installed_marker(), "new");
  EXPECT_FALSE(fs::exists(scenario.relaunch_marker()));
}

}  // namespace
}  // namespace corvenly
