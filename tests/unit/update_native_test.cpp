// The native update driver over the fake platform, a real engine, the real
// updater (staging, bundle checks, swaps on scratch folders) and a curl
// stand-in. Alerts run on the test thread, which pumps the fake main loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/json_record.hpp"
#include "common/process.hpp"
#include "engine/desktop_engine.hpp"
#include "models/hardware.hpp"
#include "shell_commands/hooks.hpp"
#include "support/fake_platform.hpp"
#include "support/faulty_file_seam.hpp"
#include "support/update_fixtures.hpp"
#include "update_native/driver.hpp"
#include "update_service/alert_copy.hpp"

namespace corvenly::update_native {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::FakeReleaseCurl;
using testing::ScratchDir;
using update_service::UpdateState;

constexpr const char* kArchiveUrl = "https://downloads.test/Corvenly.app.tar.gz";
constexpr const char* kOrigin = "https://updates.test";
constexpr const char* kInstallSentence = "Couldn't install the update. Nothing changed.";

// Builds the signed test release at the first call and hands the same object to each later caller.
// `dir` is declared before `made`, so the folder exists when the release is written into it and is
// removed after `made` is gone.
const testing::TestRelease& release() {
  static ScratchDir dir("update-native-release");
  static const testing::TestRelease made = testing::make_test_release(dir.path, "new");
  return made;
}

class FixedClock final : public Clock {
 public:
  std::int64_t now_ms() const override { return 1'767'225'600'000; }  // 2026-01-01T00:00:00Z
};
// The engine and the driver settings keep the address of this object, so it lives at namespace
// scope, where it outlasts each Rig.
const FixedClock kClock;

// A file seam whose probe folder cannot be made (a folder without write
// permission, as root cannot see it).
testing::FaultyFileSeam& unwritable_seam() {
  // Static because the settings carry a plain pointer to the seam, which has to stay valid as long
  // as the driver that uses it. Each call sets the same rule again, so repeated calls are
  // harmless.
  static testing::FaultyFileSeam seam;
  seam.at = [](const testing::SeamStep& step) {
    return step.op == testing::SeamOp::MakeFolder ? testing::Fault::Deny : testing::Fault::None;
  };
  return seam;
}

// A file seam whose exchanges fail (busy, not refused: the probe passes).
testing::FaultyFileSeam& stuck_seam() {
  static testing::FaultyFileSeam seam;
  seam.at = [](const testing::SeamStep& step) {
    // The mode is checked as well as the operation, so ordinary renames still go through and
    // staging can finish. What fails is the exchange that would swap the new bundle for the
    // running one.
    return step.op == testing::SeamOp::Rename && step.mode == files::RenameMode::Exchange ? testing::Fault::Fail
                                                                                          : testing::Fault::None;
  };
  return seam;
}

// Tests fill this with designated initializers, which must follow the order of declaration. Moving
// a field breaks callers such as `{.packaged = true, .files = ..., .store_file = ...}`.
struct RigOptions {
  bool packaged = false;
  bool with_window = true;
  // Null keeps the seam that `test_tools` chose. The Rig does not own the object, so it must live
  // longer than the Rig.
  files::FileSeam* files = nullptr;
  std::optional<fs::path> store_file;  // in memory when absent
  // Sleeps the periodic thread is allowed before it stops (tests only).
  int sleeps_allowed = 0;
  // What the packaged app's Info.plist names, when not the offered release.
  std::optional<std::pair<std::string, std::uint64_t>> running_release;
};

// One application with the driver, its engine and service, hooks installed.
class Rig {
 public:
  // The order of the steps matters: the bundle comes first because settings() reads
  // `running_bundle`, then the engine, then the driver, whose service and window hook go into the
  // builder, and last the app. The lambdas made here and in settings() capture `this`, so a Rig
  // must stay where it was built; its mutex already rules out copying and moving.
  explicit Rig(RigOptions options = {}) : options_(options) {
    if (options.packaged) {
      // The folder's marker says "old" in both cases. With `running_release` the bundle's
      // Info.plist also names that version and build, which may differ from the 1.0.0 (136) that
      // settings() gives the driver.
      running_bundle = options.running_release
                           ? testing::make_test_bundle(dir.path / "Applications", "old", "Corvenly.app",
                                                       testing::test_bundle_identity(), options.running_release->first,
                                                       options.running_release->second)
                           : testing::make_test_bundle(dir.path / "Applications", "old");
    }
    engine::EngineEnvironment environment;
    // A fixed hardware profile keeps the engine's setup the same on whatever machine runs the
    // tests.
    environment.hardware = models::profile_for(16ull << 30, "x86_64");
    environment.clock = &kClock;
    auto made = options.store_file ? engine::DesktopEngine::new_file(*options.store_file, environment)
                                   : engine::DesktopEngine::new_in_memory(environment);
    // A constructor cannot return an error and gtest's ASSERT macros do not work in one, so a
    // throw ends the test before the empty result is dereferenced.
    if (!made) throw std::runtime_error(made.error());
    engine = std::shared_ptr<engine::DesktopEngine>(std::move(*made));

    driver = std::make_unique<NativeUpdateDriver>(settings());
    platform::Builder builder;
    (void)builder.manage(platform::make_state(engine, "DesktopEngine"));
    (void)builder.manage(driver->new_service());
    builder.on_window_event(shell_commands::make_window_event_hook(*driver));
    platform::AppConfig config;
    if (options.with_window) config.windows.push_back(platform::WindowConfig{"main"});
    app = std::make_unique<FakeApp>(std::move(builder), std::move(config));
    // The service is read back from the app's state, so the tests look at the session that the
    // running application uses.
    service = app->state().get<update_service::UpdateService>();
    app->alert_answer = [this](const platform::AlertSpec& alert) {
      std::function<int(const platform::AlertSpec&)> answer;
      {
        std::lock_guard lock(mutex_);
        // The answer is copied under the lock and called after it is released. Answers call
        // note(), which takes the same non-recursive mutex, or pump the loop while other threads
        // log, so calling one with the lock held would block for good.
        answer = answer_;
      }
      // Without an answer from the test the alert gets its second button, which is "Later" or "Not
      // now" on the alerts that offer a choice.
      return answer ? answer(alert) : platform::kAlertSecondButton;
    };
  }

  ~Rig() {
    // Threads still waiting for an alert get their answer first.
    pump_until([this] { return running_.load() == 0; });
    // The count reaches zero just before a thread's function returns, so the join still has a
    // little to wait for. It must happen in the destructor body: the mutex and the lists that the
    // threads use are destroyed right after it.
    for (auto& t : threads_) t.join();
  }

  // Builds the driver's settings on top of this Rig's own state, so each effect ends up in a list
  // the tests can read. The constructor calls it once, and the effects test calls it again to
  // build effects without going through the driver.
  DriverSettings settings() {
    DriverSettings s;
    // The running release is 1.0.0 (136). The default offer(), 1.1.0 (150), is newer, and its
    // stage folder is therefore `v1.1.0-150`.
    s.version = "1.0.0";
    s.build = 136;
    s.api_origin = kOrigin;
    s.stage_root = dir.path / "updates";
    // Left unset for an unpackaged Rig, which is how the driver comes to answer that updates
    // install only in the packaged app.
    if (running_bundle) s.running_executable = *running_bundle / "Contents" / "MacOS" / "Corvenly";
    s.tools = testing::test_tools(release(), curl.curl());
    // This has to follow the assignment of `s.tools`, which replaces the whole set and would drop
    // the test's seam.
    if (options_.files) s.tools.files = options_.files;
    s.release_curl = curl.curl();
    s.clock = &kClock;
    // Records the wait and returns at once; the result says whether the periodic thread may go on.
    // With `sleeps_allowed = 1` the first call counts 1 and returns true, the second counts 2 and
    // returns false. With 0 the thread stops after its first recorded sleep and makes no check.
    s.sleep = [this](std::chrono::seconds duration) {
      std::lock_guard lock(mutex_);
      events_.push_back("sleep " + std::to_string(duration.count()));
      return static_cast<int>(++sleeps_) <= options_.sleeps_allowed;
    };
    s.start_thread = [this](std::function<void()> work) {
      std::lock_guard lock(mutex_);
      // Counted before the thread exists, so a wait for zero cannot slip through between the start
      // and the first line of work. A thread that starts another raises the count before lowering
      // it for itself.
      running_.fetch_add(1);
      threads_.emplace_back([this, work = std::move(work)] {
        work();
        running_.fetch_sub(1);
      });
      return true;
    };
    // Stores the command instead of running it, so a relaunch can be checked without starting a
    // program.
    s.launch = [this](const process::Spec& spec) -> Result<void> {
      std::lock_guard lock(mutex_);
      launched_.push_back(spec);
      return {};
    };
    // An opened address is stored as an xdg-open command in the same list as the relaunches, so an
    // empty launched() rules out both.
    s.open_url = [this](const std::string& url) -> Result<void> {
      std::lock_guard lock(mutex_);
      launched_.push_back(process::Spec{"/usr/bin/xdg-open", {url}, std::nullopt, std::nullopt});
      return {};
    };
    s.diagnostics = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    };
    return s;
  }

  // The test thread is the main thread: it pumps until `done` holds.
  template <class Done>
  void pump_until(Done done) {
    // Must run on the test thread, since the alerts that other threads wait for are served here.
    // The deadline turns a hang into a failed expectation, and the pump after the loop handles
    // what was queued while `done` was turning true.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done() && std::chrono::steady_clock::now() < deadline) app->pump_wait(std::chrono::milliseconds(20));
    app->pump();
    EXPECT_TRUE(done()) << "gave up waiting";
  }

  // Runs `work` on another thread while the test thread serves alerts.
  template <class Work>
  auto off_main(Work work) {
    // `std::launch::async` is needed. A deferred future would not start until get(), so wait_for
    // would report it as deferred, never as ready, and the pump would run until its deadline.
    auto result = std::async(std::launch::async, std::move(work));
    pump_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return result.get();
  }
  int running() const { return running_.load(); }
  // Waits until the running work has ended but leaves the thread objects in `threads_` for the
  // destructor. A test can therefore call it several times and start more threads in between.
  void join_threads() {
    pump_until([this] { return running_.load() == 0; });
  }

  void answer_alerts(std::function<int(const platform::AlertSpec&)> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // The archive is the same whatever version and build are named. The defaults match what it
  // holds, so a call such as `offer("9.0.0", 900)` gives a manifest that disagrees with its
  // archive.
  void offer(std::string_view version = "1.1.0", std::uint64_t build = 150, bool mandatory = false) {
    curl.answer_release(release().manifest(version, build, kArchiveUrl, "linux-x86_64", mandatory));
    curl.serve_archive(release().archive);
  }

  // The statuses pushed to the page, as their "state" values.
  std::vector<std::string> pushed_states() {
    std::vector<std::string> states;
    // A windowless app has no "main" window, so the list stays empty.
    if (auto* window = app->fake_window("main")) {
      for (const auto& script : window->fake_webview().scripts) {
        const std::string prefix =
            "window.dispatchEvent(new CustomEvent('corvenly:desktop-update-status', { detail: ";
        EXPECT_TRUE(script.starts_with(prefix)) << script;
        // What remains between the prefix and the closing ` }));` is the JSON. That tail is five
        // characters long: a space, a brace, two parentheses and a semicolon. A change to the
        // script's wrapper has to be made here too.
        auto detail = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 5));
        EXPECT_TRUE(detail) << script;
        if (detail) states.push_back((*detail)["state"].get<std::string>());
      }
    }
    return states;
  }
  // Read without the mutex because alerts are added on the test thread, the one that calls this.
  // The lists below are filled from other threads, so their getters return copies made under the
  // lock.
  std::vector<std::string> alert_titles() const {
    std::vector<std::string> titles;
    for (const auto& shown : app->alerts) titles.push_back(shown.alert.title);
    return titles;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<process::Spec> launched() {
    std::lock_guard lock(mutex_);
    return launched_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Puts a test's own mark in the list that also holds the sleeps, so one comparison checks the
  // order of both.
  void note(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  // Members are destroyed from the last to the first. The scratch folder therefore outlives all
  // that keeps files in it, and the driver outlives the app, whose window hook was built from a
  // reference to it.
  ScratchDir dir{"update-native"};
  FakeReleaseCurl curl;
  std::optional<fs::path> running_bundle;
  std::shared_ptr<engine::DesktopEngine> engine;
  std::unique_ptr<NativeUpdateDriver> driver;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<update_service::UpdateService> service;

 private:
  RigOptions options_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
  // Atomic because the pump loop reads it without taking the mutex. The other fields below it that
  // driver threads touch are guarded by `mutex_`.
  std::atomic<int> running_{0};
  int sleeps_ = 0;
  std::vector<std::string> events_;
  std::vector<std::string> lines_;
  std::vector<process::Spec> launched_;
  std::function<int(const platform::AlertSpec&)> answer_;
};

int first_button(const platform::AlertSpec&) { return platform::kAlertFirstButton; }

// ------------------------------------------------------------ page pushes

TEST(UpdateNativePush, ScriptCarriesTheStatusJson) {
  // Compares the whole text, so the order of the fields, the explicit nulls for absent values and
  // both places that carry `auto_download` are part of the contract with the page.
  EXPECT_EQ(update_status_script(DesktopUpdateStatus::idle("1.0.0", 136, true)),
            "window.dispatchEvent(new CustomEvent('corvenly:desktop-update-status', { detail: "
            "{\"state\":\"idle\",\"current_version\":\"1.0.0\",\"current_build\":136,\"available_version\":null,"
            "\"available_build\":null,\"release_notes\":null,\"pub_date\":null,\"download_url\":null,"
            "\"signature_verified\":false,\"mandatory_upgrade\":false,\"last_checked_at\":null,"
            "\"error_message\":null,\"auto_download\":true,\"preferences\":{\"auto_download\":true,"
            "\"channel\":\"stable\"}} }));");
  // Text from the server stays inside its JSON string.
  DesktopUpdateStatus status = DesktopUpdateStatus::idle("1.0.0", 136, true);
  status.release_notes = "'}));alert(1);//\u2028</script>";
  const std::string script = update_status_script(status);
  EXPECT_NE(script.find("\"release_notes\":\"'}));alert(1);//\u2028</script>\""), std::string::npos) << script;
}

TEST(UpdateNativePush, EveryPublishReachesThePageAndAWindowlessAppOnlyStoresIt) {
  {
    Rig rig;
    rig.offer();
    const DesktopUpdateStatus status =
        rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
    // Pushes to the page travel through the main loop, so one more pump delivers any that are
    // still queued before the list is read.
    rig.app->pump();
    EXPECT_EQ(status.state, UpdateState::Ready);
    EXPECT_EQ(rig.pushed_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
    EXPECT_TRUE(rig.app->alerts.empty());  // a Requested check never prompts
    EXPECT_EQ(*rig.engine->get_update_status(), status);
    // The release check asked as a manual one, with the build's identity and hash.
    const auto calls = rig.curl.release_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].back(), std::string(kOrigin) + "/api/v2/desktop/releases/latest.json?manual=1");
    // The checks below read fixed positions in curl's argument list, the highest being 13, so at
    // least 14 arguments must be there. An option added ahead of them in the driver moves these
    // indexes.
    ASSERT_GE(calls[0].size(), 14u);
    EXPECT_EQ(calls[0][6], "-A");
    EXPECT_EQ(calls[0][7], "Corvenly/1.0.0 (136)");
    EXPECT_EQ(calls[0][13], "X-Corvenly-Machine-Hash: " + *rig.engine->installation_hash());
  }
  {
    Rig rig({.with_window = false});
    rig.offer();
    rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Scheduled); });
    rig.app->pump();
    EXPECT_EQ(rig.engine->get_update_status()->state, UpdateState::Ready);
    EXPECT_TRUE(rig.app->alerts.empty());
    EXPECT_EQ(rig.service->session().pending_alert, Alert::UpdateReady);  // not active: deferred
  }
}

// ------------------------------------------------------------ periodic checks

TEST(UpdateNativePeriodic, FirstCheckAfterEightSecondsThenSixHoursAfterItsAlert) {
  // One allowed sleep gives one full round: wait 8 seconds, check, show the alert, then ask for
  // the next wait of 6 x 3600 = 21600 seconds, which is recorded and refused. The alert's place
  // between the sleeps shows that the long wait starts after the answer.
  Rig rig({.packaged = true, .sleeps_allowed = 1});
  rig.offer();
  // The window must have focus, or the scheduled check would hold its alert back as pending
  // instead of showing it.
  rig.app->set_focused("main", true);
  rig.answer_alerts([&](const platform::AlertSpec& alert) {
    rig.note("alert " + alert.title);
    return platform::kAlertSecondButton;  // "Later"
  });
  rig.driver->start(*rig.app);
  rig.join_threads();

  EXPECT_EQ(rig.events(), (std::vector<std::string>{"sleep 8", "alert A newer version of Corvenly is ready",
                                                    "sleep 21600"}));
  ASSERT_EQ(rig.app->alerts.size(), 1u);
  EXPECT_EQ(rig.app->alerts[0].alert.primary, "Restart now");
  EXPECT_EQ(rig.app->alerts[0].alert.secondary, "Later");
  EXPECT_EQ(rig.app->activations, 0);  // a periodic prompt does not bring the app forward
  // The address has no `?manual=1`, unlike the one a Requested check asks for.
  EXPECT_EQ(rig.curl.release_calls()[0].back(), std::string(kOrigin) + "/api/v2/desktop/releases/latest.json");

  // "Later" leaves the staged build for the exit.
  EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "old");
  rig.driver->install_on_exit(*rig.app);
  EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "new");
  // An install at exit swaps the bundle but starts nothing, in contrast to "Restart now".
  EXPECT_TRUE(rig.launched().empty());
}

// ------------------------------------------------------------ menu checks and alerts

TEST(UpdateNativeAlerts, MenuCheckTwiceShowsOneUpToDateInFront) {
  Rig rig;
  rig.curl.answer_release("", 204);
  // Two checks run, so the count starts at 2. The thread whose alert is on screen stays blocked
  // until it gets its answer, so a count of 1 means the other has finished. Answering earlier
  // could free the alert kind, and the second check might then show its own.
  rig.answer_alerts([&](const platform::AlertSpec&) {
    // The other check has ended (its alert kind was on screen) before this
    // one is answered.
    rig.pump_until([&] { return rig.running() == 1; });
    return platform::kAlertFirstButton;
  });
  rig.driver->check_in_background(*rig.app, CheckTrigger::Interactive);
  rig.driver->check_in_background(*rig.app, CheckTrigger::Interactive);
  rig.join_threads();

  EXPECT_EQ(rig.alert_titles(), std::vector<std::string>{"You're up to date"});
  EXPECT_EQ(rig.app->alerts[0].alert.body, "You have the newest version of Corvenly.");
  // The app was brought forward once before the alert appeared, because the check was asked for
  // from the menu.
  EXPECT_EQ(rig.app->alerts[0].activations_before, 1);
  EXPECT_TRUE(rig.lines().empty());
}

TEST(UpdateNativeAlerts, RestartNowSwapsRelaunchesAndExits) {
  Rig rig({.packaged = true});
  rig.offer();
  rig.answer_alerts(first_button);
  rig.driver->check_in_background(*rig.app, CheckTrigger::Interactive);
  rig.join_threads();

  EXPECT_EQ(rig.alert_titles(), std::vector<std::string>{"A newer version of Corvenly is ready"});
  EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "new");
  const auto launched = rig.launched();
  ASSERT_EQ(launched.size(), 1u);
  // The path is the one the old app ran from, but after the swap it leads to the new bundle's
  // program.
  EXPECT_EQ(launched[0].program, (*rig.running_bundle / "Contents/MacOS/Corvenly").string());
  EXPECT_TRUE(launched[0].args.empty());
  EXPECT_EQ(rig.app->exit_codes, std::vector<int>{0});
  EXPECT_TRUE(rig.service->session().installed);

  // The exit that follows finds the build installed.
  rig.driver->install_on_exit(*rig.app);
  // A second swap would leave its incoming folder or do the work twice; `installed` in the session
  // makes the exit skip it.
  EXPECT_FALSE(fs::exists(rig.dir.path / "Applications" / ".Corvenly.app.incoming"));
}

TEST(UpdateNativeAlerts, CannotReplaceItselfOffersTheDownloadPage) {

  // Each button gets a fresh Rig, because this alert appears once per run and a shared one would
  // show nothing on the second pass.
  for (int button : {platform::kAlertFirstButton, platform::kAlertSecondButton}) {
    Rig rig({.packaged = true, .files = &unwritable_seam()});
    rig.offer();
    rig.app->set_focused("main", true);
    rig.answer_alerts([button](const platform::AlertSpec&) { return button; });
    const auto status = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Scheduled); });
    EXPECT_EQ(status.state, UpdateState::Error);
    // The status carries a sentence for the person, while the diagnostics line below carries the
    // short error name.
    EXPECT_EQ(status.error_message, "Corvenly doesn't have permission to replace itself in this folder.");
    EXPECT_EQ(rig.lines(), std::vector<std::string>{"[updater] check failed: NotWritable\n"});
    ASSERT_EQ(rig.alert_titles(), std::vector<std::string>{"Corvenly can't update itself here"});
    EXPECT_EQ(rig.app->alerts[0].alert.primary, "Download");
    EXPECT_EQ(rig.app->alerts[0].alert.secondary, "Not now");
    const auto launched = rig.launched();
    if (button == platform::kAlertFirstButton) {
      ASSERT_EQ(launched.size(), 1u);
      EXPECT_EQ(launched[0].program, "/usr/bin/xdg-open");
      EXPECT_EQ(launched[0].args,
                std::vector<std::string>{std::string(kOrigin) + "/api/v2/desktop/releases/download/mac"});
    } else {
      EXPECT_TRUE(launched.empty());
    }
    // Shown once per run.
    rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Scheduled); });
    EXPECT_EQ(rig.app->alerts.size(), 1u);
  }
}

TEST(UpdateNativeAlerts, UnpackagedRestartFailsWithItsLineAlertAndSentence) {
  Rig rig;
  rig.offer();
  const auto checked = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
  EXPECT_EQ(checked.state, UpdateState::Ready);  // staged although it cannot install here

  // A check may stage a build in an unpackaged app, so the refusal comes at the install step. The
  // caller gets the general sentence, the log gets the precise reason, and an alert appears in
  // front.
  const auto restarted = rig.off_main([&] { return rig.driver->restart_now(*rig.app); });
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), kInstallSentence);
  EXPECT_EQ(rig.lines(),
            std::vector<std::string>{"[updater] install failed: Updates install only in the packaged app\n"});
  EXPECT_EQ(rig.alert_titles(), std::vector<std::string>{"Couldn't install the update"});
  EXPECT_EQ(rig.app->alerts[0].alert.body, "Nothing changed. The next check tries again.");
  EXPECT_EQ(rig.app->alerts[0].activations_before, 1);
  EXPECT_TRUE(rig.launched().empty());
  EXPECT_TRUE(rig.app->exit_codes.empty());
}

TEST(UpdateNativeAlerts, AnAlertThatCannotReachTheMainThreadIsNotShownAndReleased) {
  Rig rig;
  rig.curl.fail_release(6, "curl: (6) Could not resolve host: updates.test\n");
  // With the loop closed before the check, the alert cannot be handed to the main thread. The
  // checking thread must then give up instead of waiting for an answer that cannot come.
  rig.app->close_loop();
  const auto status = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Interactive); });
  EXPECT_EQ(status.state, UpdateState::Error);
  EXPECT_EQ(rig.lines(),
            std::vector<std::string>{"[updater] check failed: curl: (6) Could not resolve host: updates.test\n"});
  EXPECT_TRUE(rig.app->alerts.empty());
  EXPECT_TRUE(rig.service->begin_alert(Alert::CheckFailed));  // the kind was released

  // On the main thread itself the driver does not wait for itself.
  Rig on_main;
  on_main.curl.fail_release(6, "curl: (6) Could not resolve host\n");
  on_main.app->pump();  // the test thread is the main thread
  // The check runs on the thread that pumps. Waiting here for an alert would block the one thread
  // able to show it, so the driver skips the alert, and the pump that follows shows none late
  // either.
  const auto direct = on_main.driver->run_check(*on_main.app, CheckTrigger::Interactive);
  EXPECT_EQ(direct.state, UpdateState::Error);
  on_main.app->pump();
  EXPECT_TRUE(on_main.app->alerts.empty());
}

TEST(UpdateNativeAlerts, DeferredAlertShowsOnceWhenAWindowGainsFocus) {
  Rig rig;
  rig.offer();
  rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Scheduled); });
  EXPECT_TRUE(rig.app->alerts.empty());
  EXPECT_EQ(rig.service->session().pending_alert, Alert::UpdateReady);

  // Gaining focus starts a thread that shows the pending alert, hence the join. Focus is then lost
  // and gained again, and since nothing is pending any more the list stays at one title.
  rig.app->focus("main", true);
  rig.join_threads();
  rig.app->focus("main", false);
  rig.app->focus("main", true);
  rig.join_threads();
  EXPECT_EQ(rig.alert_titles(), std::vector<std::string>{"A newer version of Corvenly is ready"});
  EXPECT_EQ(rig.app->activations, 0);
}

// ------------------------------------------------------------ start and exit

TEST(UpdateNativeStart, InstallFailureAtExitIsReportedAtTheNextStart) {

  // The store has a folder of its own because the first Rig deletes its scratch folder when its
  // block ends, and the second Rig must still find the file.
  ScratchDir store("update-native-store");
  const fs::path store_file = store.path / "corvenly_local.sqlite3";
  fs::path running;
  {
    // The inner block plays the first run. It closes before `next` opens the same store, as one
    // process would end before the next starts.
    Rig rig({.packaged = true, .files = &stuck_seam(), .store_file = store_file});
    rig.offer();
    rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
    rig.driver->install_on_exit(*rig.app);
    EXPECT_FALSE(rig.service->session().installed);
    EXPECT_TRUE(rig.app->alerts.empty());  // at exit nothing is shown
    EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "old");
    // After the exit the driver leaves the app alone.
    auto pushed = rig.pushed_states().size();
    rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
    rig.app->pump();
    EXPECT_EQ(rig.pushed_states().size(), pushed);
  }
  // This run is unpackaged and has a new engine, so the error it reports can have come from
  // nowhere but the store file.
  Rig next({.store_file = store_file});
  next.driver->start(*next.app);
  next.join_threads();
  EXPECT_EQ(next.engine->get_update_status()->state, UpdateState::Error);
  EXPECT_EQ(next.engine->get_update_status()->error_message, kInstallSentence);
  EXPECT_EQ(next.pushed_states(), std::vector<std::string>{"error"});
  EXPECT_EQ(next.service->session().held_install_error, kInstallSentence);
  EXPECT_EQ(next.events(), std::vector<std::string>{"sleep 8"});  // the periodic thread was started

  // The next offer carries the sentence; the setting was taken once.
  next.offer();
  const auto status = next.off_main([&] { return next.driver->run_check(*next.app, CheckTrigger::Requested); });
  EXPECT_EQ(status.error_message, kInstallSentence);
  // start() had already taken the stored sentence, so a later read finds nothing and the same
  // failure is not reported at each start.
  EXPECT_EQ(next.engine->restore_update_install_error(), std::nullopt);
}

TEST(UpdateNativeStart, CleansSwapLeftoversAndPrunesStages) {
  Rig rig({.packaged = true});
  const fs::path apps = rig.dir.path / "Applications";
  testing::write_file(apps / ".Corvenly.app.incoming" / "x", "");
  testing::write_file(apps / ".Corvenly.app.previous" / "x", "");
  const fs::path stages = rig.dir.path / "updates";
  // The running build is 136, so its own stage is of no use. 150 is newer than the app but older
  // than 160, so it goes as well and the newest stage stays. "notes" does not have the form of a
  // stage name and is left alone.
  for (const char* name : {"v1.0.0-136", "v1.1.0-150", "v1.2.0-160", "notes"}) {
    testing::write_file(stages / name / "verified", "");
  }
  // The cleaning is done before start() returns, which is why the folders can be checked without
  // joining the periodic thread.
  rig.driver->start(*rig.app);
  EXPECT_FALSE(fs::exists(apps / ".Corvenly.app.incoming"));
  EXPECT_FALSE(fs::exists(apps / ".Corvenly.app.previous"));
  EXPECT_FALSE(fs::exists(stages / "v1.0.0-136"));
  EXPECT_FALSE(fs::exists(stages / "v1.1.0-150"));
  EXPECT_TRUE(fs::exists(stages / "v1.2.0-160"));
  EXPECT_TRUE(fs::exists(stages / "notes"));
  EXPECT_TRUE(rig.pushed_states().empty());  // nothing to restore
}

TEST(UpdateNativeStart, ExitWithoutABundleDoesNothing) {
  Rig rig;
  rig.offer();
  rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
  // Unlike restart_now(), which reports an unpackaged app as a failure, the exit says nothing and
  // stores no error, so the next start has nothing to report.
  rig.driver->install_on_exit(*rig.app);
  EXPECT_FALSE(rig.service->session().installed);
  EXPECT_EQ(rig.engine->restore_update_install_error(), std::nullopt);
}

// ------------------------------------------------------------ effects

TEST(UpdateNativeEffects, FallbacksAndPlatformKey) {
  EXPECT_EQ(platform_key_for("x86_64"), "linux-x86_64");
  EXPECT_EQ(platform_key_for("aarch64"), "linux-aarch64");
  EXPECT_EQ(platform_key_for("arm64"), "linux-aarch64");
  // Never another processor's archive.
  EXPECT_EQ(platform_key_for("unknown"), "");
  EXPECT_EQ(platform_key_for("riscv64"), "");

  Rig rig;
  (void)rig.engine->update_status.lock_ignoring_poison().poison();
  // Built directly from a context, without the driver's own flow. The status lock was poisoned on
  // the line before, so current_status() must fall back to an idle status made from the settings'
  // version and build.
  NativeEffects effects(DriverContext{std::make_shared<const DriverSettings>(rig.settings()), nullptr, rig.engine,
                                      rig.service});
  EXPECT_EQ(effects.current_status(), DesktopUpdateStatus::idle("1.0.0", 136, true));
  EXPECT_FALSE(effects.packaged());
  EXPECT_EQ(effects.install_blocker(), std::nullopt);
  // The refusal for an unpackaged app is the error expected here, not one about the stage path,
  // although "/nowhere" was given.
  EXPECT_EQ(effects.swap("/nowhere"), updater::fail_update(updater::UpdateError::install(
                                          "Updates install only in the packaged app")));
  EXPECT_EQ(effects.now_iso(), "2026-01-01T00:00:00Z");
}

// A person who turned automatic download off is never downloaded for
// because the store could not be read at that check: the status's choices
// stand.
TEST(UpdateNativeEffects, AFailedPreferencesReadKeepsThePersonsChoice) {
  Rig rig;
  // The choices are saved while the store still works. Only after that is its lock poisoned, so
  // the check has to take them from the status.
  ASSERT_TRUE(rig.engine->set_update_preferences({false, "beta"}));
  rig.offer();
  (void)rig.engine->store.lock_ignoring_poison().poison();
  const auto status = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Scheduled); });
  EXPECT_EQ(status.state, UpdateState::Available);
  EXPECT_FALSE(status.preferences.auto_download);
  EXPECT_EQ(status.preferences.channel, "beta");
  // Each recorded curl call was a release check, so the two counts are equal. An archive download
  // would make the first one larger.
  EXPECT_EQ(rig.curl.calls().size(), rig.curl.release_calls().size()) << "the archive was downloaded";
}

// An exit-time install over an app's path that another install (another
// account's, or the person's) has filled with another release since this
// run started leaves that release, drops the stage and records nothing:
// one moved there, one unpacked over the app's folder, and one copied into
// it, which both keep the folder.
TEST(UpdateNativeStart, ExitLeavesAReleasePutInPlaceMeanwhile) {
  enum class Way { Moved, Unpacked, Copied };
  for (const Way way : {Way::Moved, Way::Unpacked, Way::Copied}) {
    Rig rig({.packaged = true});
    rig.offer();
    rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
    // Without a stage the exit would have nothing to install and the expectations below would pass
    // for the wrong reason.
    ASSERT_TRUE(rig.service->session().staged_app);
    const fs::path elsewhere = rig.dir.path / "elsewhere";
    const fs::path newer = testing::make_test_bundle(elsewhere, "newer", "Corvenly.app",
                                                     testing::test_bundle_identity(), "2.0.0", 200);
    // A failed ASSERT leaves this lambda but not the test, so the marker check after the install
    // may then report a failure as well.
    const auto run = [](std::string program, std::vector<std::string> args) {
      const auto out = process::SystemRunner::instance().run({std::move(program), std::move(args), std::nullopt,
                                                              std::nullopt});
      ASSERT_TRUE(out && out->success()) << (out ? out->stderr_text : out.error());
    };
    switch (way) {
      // Here the app's path leads to another folder. The other two ways keep the folder and change
      // what is in it, so comparing the folder's identity alone would not notice them.
      case Way::Moved:
        fs::rename(*rig.running_bundle, rig.dir.path / "gone.app");
        fs::rename(newer, *rig.running_bundle);
        break;
      case Way::Unpacked:
        testing::tar_gz(elsewhere, rig.dir.path / "newer.tar.gz", {"Corvenly.app"});
        run("/usr/bin/tar", {"-xzf", (rig.dir.path / "newer.tar.gz").string(), "-C",
                             rig.running_bundle->parent_path().string()});
        break;
      case Way::Copied:
        // The `/.` copies the contents of the folder into the existing bundle. Without it, cp
        // would create a second Corvenly.app inside the first.
        run("/bin/cp", {"-a", (newer / ".").string(), rig.running_bundle->string()});
        break;
    }
    rig.driver->install_on_exit(*rig.app);
    // Names the failing case in the output: 0 is Moved, 1 is Unpacked and 2 is Copied.
    const int w = static_cast<int>(way);
    EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "newer") << w;
    EXPECT_FALSE(rig.service->session().installed) << w;
    EXPECT_FALSE(rig.service->session().staged_app) << w;
    EXPECT_EQ(rig.engine->restore_update_install_error(), std::nullopt) << w;
    if (way == Way::Moved) {
      EXPECT_EQ(testing::read_file(rig.dir.path / "gone.app/Contents/Resources/marker"), "old");
    }
  }
}

// An app whose own Info.plist names a newer release than the offer (the
// program is older than the bundle says) never gets the offer: nothing
// older than what is in place is installed.
TEST(UpdateNativeAlerts, NothingOlderThanTheAppInPlaceIsInstalled) {
  // Three releases meet here: the program says 136, the offer is 150 and the bundle's Info.plist
  // says 200. Since 150 is above 136 the offer is staged, but it is below 200, so the install
  // refuses it.
  Rig rig({.packaged = true, .running_release = std::pair<std::string, std::uint64_t>{"2.0.0", 200}});
  rig.offer();
  rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
  ASSERT_TRUE(rig.service->session().staged_app);
  const auto restarted = rig.off_main([&] { return rig.driver->restart_now(*rig.app); });
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error(), kInstallSentence);
  EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "old");
  EXPECT_TRUE(rig.launched().empty());
}

// One read of the staged bundle that the system failed (a disk error) is
// said as such and judges nothing: the next check downloads the offer
// again, stages it and the restart installs it.
TEST(UpdateNativeAlerts, AReadThatFailedIsToldAndTriedAgainAtTheNextCheck) {
  static testing::FaultyFileSeam seam;
  // Atomic and static because the rule runs on the checking threads and the lambda has no
  // captures.
  static std::atomic<int> opens{0};
  seam.at = [](const testing::SeamStep& step) {
    if (step.op != testing::SeamOp::OpenFile || step.name != "Info.plist") return testing::Fault::None;
    // The first time an Info.plist is opened it fails, which falls in the first check's reading of
    // the staged bundle. Later opens go through, so the second check and the install succeed.
    return ++opens == 1 ? testing::Fault::Fail : testing::Fault::None;
  };
  Rig rig({.packaged = true, .files = &seam});
  rig.offer();
  const auto first = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
  EXPECT_EQ(first.state, UpdateState::Error);
  EXPECT_EQ(first.error_message,
            "Corvenly couldn't read the update it downloaded, so nothing changed. The next check tries again.");
  // The stage is removed after the failed read, so the next check cannot reuse it. That is why two
  // downloads are expected below: all curl calls minus the release checks.
  EXPECT_FALSE(fs::exists(rig.dir.path / "updates" / "v1.1.0-150"));
  const auto second = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
  EXPECT_EQ(second.state, UpdateState::Ready);
  EXPECT_EQ(rig.curl.calls().size() - rig.curl.release_calls().size(), 2u) << "downloads";
  const auto restarted = rig.off_main([&] { return rig.driver->restart_now(*rig.app); });
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "new");
}

// A signed archive offered as another release than it is: refused in
// words, its stage removed, the app untouched, and the same offer is not
// downloaded again at the next checks.
TEST(UpdateNativeAlerts, AnArchiveOfferedAsAnotherReleaseIsRefusedOnce) {
  Rig rig({.packaged = true});
  // The manifest claims 9.0.0 (900) and is marked mandatory, while the archive is still the one
  // that default offers describe as 1.1.0 (150).
  rig.offer("9.0.0", 900, true);
  rig.answer_alerts(first_button);
  for (int check = 0; check < 2; ++check) {
    const auto status = rig.off_main([&] { return rig.driver->run_check(*rig.app, CheckTrigger::Requested); });
    EXPECT_EQ(status.state, UpdateState::Error);
    EXPECT_EQ(status.error_message,
              "The update that was offered is not the version it claims to be, so nothing changed.");
  }
  // "Restart now" checks again and says so in front.
  const auto restarted = rig.off_main([&] { return rig.driver->restart_now(*rig.app); });
  // The call succeeds here, since it made a new check and returns that check's status. The refusal
  // is in `error_message`, unlike the tests where restart_now() itself returns an error.
  ASSERT_TRUE(restarted);
  EXPECT_EQ(restarted->error_message,
            "The update that was offered is not the version it claims to be, so nothing changed.");
  // The two Requested checks showed nothing, so this single alert comes from the restart.
  EXPECT_EQ(rig.alert_titles(), std::vector<std::string>{"Couldn't install the update"});
  // Three checks ran, two in the loop and one in the restart, yet the archive was fetched once:
  // the refused offer is remembered.
  EXPECT_EQ(rig.curl.calls().size() - rig.curl.release_calls().size(), 1u) << "downloads";
  EXPECT_EQ(testing::read_file(*rig.running_bundle / "Contents/Resources/marker"), "old");
  EXPECT_FALSE(fs::exists(rig.dir.path / "updates" / "v9.0.0-900"));
  EXPECT_TRUE(rig.launched().empty());
}

TEST(UpdateNativeEffects, RelaunchExecutableComesFromTheNewBundle) {
  ScratchDir dir;
  const fs::path bundle = testing::make_test_bundle(dir.path, "new");
  // With no running executable given, the name comes from the new bundle's own Info.plist.
  EXPECT_EQ(relaunch_executable(bundle, std::nullopt), bundle / "Contents/MacOS/Corvenly");
  testing::write_file(bundle / "Contents/Info.plist",
                      "<plist><dict><key>CFBundleExecutable</key><string>../../../evil</string></dict></plist>");
  // An executable name that contains path parts is not followed out of the bundle. The result is
  // the running executable passed as the second argument.
  EXPECT_EQ(relaunch_executable(bundle, bundle / "Contents/MacOS/corvenly-desktop"),
            bundle / "Contents/MacOS/corvenly-desktop");
  EXPECT_EQ(running_bundle_of(bundle / "Contents/MacOS/corvenly-desktop"), bundle);
  // A program counts as bundled when it sits under `Contents/MacOS`; a plain build folder gives no
  // bundle.
  EXPECT_EQ(running_bundle_of(dir.path / "build/corvenly-desktop"), std::nullopt);
}

}  // namespace
}  // namespace corvenly::update_native
