/*
 * Carries the update service's decisions out in the running application. Each entry point builds a
 * DriverContext from the registered state; run() and restart() then hand a fresh NativeEffects to
 * the service, and what comes back turns into a status, a diagnostic line and perhaps an alert.
 * Alerts cross threads: a worker posts the dialog to the main thread and waits on a future for the
 * button, and a Primary answer may lead back into restart(). The contexts of one driver share its
 * AppLink, which context_for binds and install_on_exit releases last.
 */
#include "update_native/driver.hpp"

#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "common/json_record.hpp"
#include "shell_commands/startup.hpp"
#include "update_service/alert_copy.hpp"
#include "updater/manifest.hpp"
#include "updater/staging.hpp"
#include "updater/swap.hpp"

namespace corvenly::update_native {

using platform::AppLink;

namespace {

using update_service::CheckOutcome;
using update_service::PromptDecision;
using update_service::RestartOutcome;
using updater::UpdateError;

// The whole line, newline included, goes to the sink in one call, so a sink that writes per call
// keeps the lines of several threads apart. The prefix must bring its own separator.
void report(const DriverContext& context, std::string_view prefix, const UpdateError& error) {
  std::string line(prefix);
  line += error.diagnostic();
  line += '\n';
  context.settings->diagnostics(line);
}

// A refused thread ends in fatal(), so callers get no result to test and need no path for work
// that never started.
void start_or_die(const DriverContext& context, std::function<void()> work) {
  if (!context.settings->start_thread(std::move(work))) shell_commands::fatal("failed to spawn thread");
}

// The script is built on the calling thread and moved into the task, because the status is only
// borrowed and may be gone when the main thread gets to it.
void push_update_status(const DriverContext& context, const DesktopUpdateStatus& status) {
  std::string script = update_status_script(status);
  context.app->with([&](platform::AppHandle& app) {
    (void)app.run_on_main([&app, script = std::move(script)] {
      // Looked up when the task runs, not when it is posted: the window may have closed in
      // between, and then the push is dropped while the engine still holds the status.
      platform::Window* window = app.window(kMainWindow);
      if (window != nullptr) (void)window->webview().evaluate_script(script);
    });
  });
}

// Main thread: one alert, its answer through the promise.
void present_alert(platform::AppHandle& app, const update_service::AlertCopy& copy, bool interactive,
                   std::promise<AlertChoice>& answer) {
  // The promise is set on this path too, since show_on_main blocks on its future.
  if (!app.is_main_thread()) {
    answer.set_value(AlertChoice::NotShown);
    return;
  }
  // Only an alert the person asked for may pull the application to the front.
  if (interactive) app.activate();
  const int button = app.run_alert(platform::AlertSpec{copy.title, copy.body, copy.primary, copy.secondary});
  // Any value other than the first button counts as Secondary, so nothing but that button makes
  // present_and_act go on to an action.
  answer.set_value(button == platform::kAlertFirstButton ? AlertChoice::Primary : AlertChoice::Secondary);
}

AlertChoice show_on_main(const DriverContext& context, Alert alert, bool interactive) {
  const auto copy = update_service::alert_copy(alert, context.settings->product_name);
  auto answer = std::make_shared<std::promise<AlertChoice>>();
  std::future<AlertChoice> chosen = answer->get_future();
  bool posted = false;
  bool on_main = false;
  context.app->with([&](platform::AppHandle& app) {
    // The main thread would wait for itself.
    on_main = app.is_main_thread();
    // Leaves posted false, and the test below then answers NotShown without touching the future.
    if (on_main) return;
    posted = app.run_on_main([&app, copy, interactive, answer] { present_alert(app, copy, interactive, *answer); })
                 .has_value();
  });
  if (!posted || on_main) return AlertChoice::NotShown;
  try {
    return chosen.get();
  } catch (const std::future_error&) {
    return AlertChoice::NotShown;  // the task was dropped unrun
  }
}

// Declared ahead because the two call each other: present_and_act installs on a Primary answer,
// and restart presents an alert when the install fails.
Result<DesktopUpdateStatus> restart(const DriverContext& context);

// Begin and end bracket only the time the alert is up. end_alert comes before the action because
// restart can return here with an alert of its own.
void present_and_act(const DriverContext& context, Alert alert, bool interactive) {
  if (!context.service->begin_alert(alert)) return;
  const AlertChoice choice = show_on_main(context, alert, interactive);
  context.service->end_alert(alert);
  if (choice != AlertChoice::Primary) return;
  // An update alert's Primary installs; the two alerts for a bundle that cannot be replaced open
  // the download page; for the others Primary merely closes. The result of restart is dropped
  // because restart has already reported and shown its failure.
  if (update_service::is_update_alert(alert)) {
    (void)restart(context);
  } else if (alert == Alert::CannotReplaceItself || alert == Alert::CannotSwapHere) {
    const auto& settings = *context.settings;
    (void)settings.open_url(settings.api_origin + std::string(kDownloadPagePath));
  }
}

// The returned status is the check's own. An install started from the alert does not alter it, so
// a caller wanting the later state must ask the engine.
DesktopUpdateStatus answer(const DriverContext& context, const CheckOutcome& outcome, bool interactive) {
  if (outcome.error) report(context, "[updater] check failed: ", *outcome.error);
  if (outcome.decision == PromptDecision::ShowNow) present_and_act(context, outcome.alert, interactive);
  return outcome.status;
}

DesktopUpdateStatus run(const DriverContext& context, CheckTrigger trigger) {
  NativeEffects effects(context);
  const CheckOutcome outcome = context.service->check(effects, trigger);
  return answer(context, outcome, trigger == CheckTrigger::Interactive);
}

// The new process is started before the exit is posted, since nothing here could start it
// afterwards. Without a bundle there is nothing to launch, and only the exit is requested.
void relaunch(const DriverContext& context) {
  const auto& settings = *context.settings;
  if (auto bundle = running_bundle_of(settings.running_executable)) {
    process::Spec spec;
    spec.program = relaunch_executable(*bundle, settings.running_executable).string();
    (void)settings.launch(spec);
  }
  context.app->with([](platform::AppHandle& app) {
    (void)app.run_on_main([&app] { app.exit(0); });
  });
}

// On failure the diagnostic line and the alert come first, so the caller gets the sentence only
// once the alert is answered. After a relaunch it still returns a status, because the exit is
// merely posted to the main thread.
Result<DesktopUpdateStatus> restart(const DriverContext& context) {
  NativeEffects effects(context);
  auto outcome = context.service->restart_now(effects);
  if (!outcome) {
    report(context, "[updater] install failed: ", outcome.error());
    present_and_act(context, update_service::alert_for(outcome.error()), true);
    return fail(outcome.error().message(context.settings->product_name));
  }
  switch (outcome->kind) {
    case RestartOutcome::Kind::Relaunch:
      relaunch(context);
      return effects.current_status();
    case RestartOutcome::Kind::AlreadyInstalled:
      return effects.current_status();
    case RestartOutcome::Kind::Checked:
      break;
  }
  // The service ran a check instead of an install. That outcome is handled like an interactive
  // check's, and the Checked kind must carry it, as it is dereferenced untested.
  return answer(context, *outcome->checked, true);
}

// Throws when the state is missing. command_runner catches that and keeps the text; the other
// entry points let it through to their caller.
template <class T>
std::shared_ptr<T> registered(platform::AppHandle& app, const char* name) {
  auto value = app.state().get<T>();
  if (!value) throw std::logic_error(std::string("state `") + name + "` is not registered");
  return value;
}

// Holds either a context or the text saying what was missing. The error is thrown by the call that
// needs the context, not while the runner is made, so commands can be wired up regardless.
class BoundRunner final : public shell_commands::UpdateRunner {
 public:
  explicit BoundRunner(std::optional<DriverContext> context, std::string missing)
      : context_(std::move(context)), missing_(std::move(missing)) {}
  DesktopUpdateStatus run_check(CheckTrigger trigger) override { return run(bound(), trigger); }
  Result<DesktopUpdateStatus> restart_now() override { return restart(bound()); }

 private:
  const DriverContext& bound() const {
    if (!context_) throw std::logic_error(missing_);
    return *context_;
  }
  std::optional<DriverContext> context_;
  std::string missing_;
};

}  // namespace

// ---------------------------------------------------------------- effects

NativeEffects::NativeEffects(DriverContext context)
    : context_(std::move(context)), running_bundle_(running_bundle_of(context_.settings->running_executable)) {}

// When the engine has no status to give, an idle one for the running version and build stands in,
// so callers always have a status to work on.
DesktopUpdateStatus NativeEffects::current_status() {
  if (auto status = context_.engine->get_update_status()) return std::move(*status);
  return DesktopUpdateStatus::idle(context_.settings->version, context_.settings->build, true);
}

// The engine's copy is set before the page hears of it, so a reader prompted by the event does not
// find the older status. The push goes out even if storing fails.
void NativeEffects::publish(const DesktopUpdateStatus& status) {
  (void)context_.engine->set_update_status(status);
  push_update_status(context_, status);
}

std::string NativeEffects::now_iso() { return context_.settings->clock->now_iso(); }

updater::UpdateResult<std::optional<updater::ReleaseResponse>> NativeEffects::fetch(bool manual) {
  const auto& settings = *context_.settings;
  updater::ReleaseRequest request;
  request.api_origin = settings.api_origin;
  request.version = settings.version;
  request.build = settings.build;
  // The hash is optional: without one the request is still sent, just lacking machine_hash.
  if (auto hash = context_.engine->installation_hash()) request.machine_hash = std::move(*hash);
  request.manual = manual;
  return updater::fetch_release_response(request, settings.stage_root, settings.release_curl);
}

updater::UpdateResult<DesktopUpdateStatus> NativeEffects::evaluate(std::string_view body, bool upgrade_required) {
  const auto& settings = *context_.settings;
  // A store that cannot be read now keeps the choices the status holds:
  // never the defaults, which would download for a person who said no.
  auto stored = context_.engine->get_update_preferences();
  const update_service::DesktopUpdatePreferences preferences =
      stored ? std::move(*stored) : current_status().preferences;
  auto status = updater::evaluate_release_manifest(settings.version, settings.build,
                                                   platform_key_for(context_.engine->hardware.arch), body,
                                                   preferences.auto_download, now_iso(), settings.tools.public_key);
  if (!status) return status;
  // The evaluation was given only auto_download, so the full preferences are put back here. The
  // flag below can only be raised: false from the manifest with upgrade_required true gives true,
  // and true stays true.
  status->preferences = preferences;
  status->mandatory_upgrade = status->mandatory_upgrade || upgrade_required;
  return status;
}

// Looks for a build already in stage_root before downloading. The callback checks a candidate as
// it now lies on disk against the status being offered, so an accepted one spares the download.
updater::UpdateResult<std::filesystem::path> NativeEffects::stage(const DesktopUpdateStatus& status) {
  const auto& settings = *context_.settings;
  const auto& tools = settings.tools;
  auto reused = update_service::find_reusable_stage(
      settings.stage_root, status.available_version.value_or(""), status.available_build.value_or(0),
      [&tools, &status](const std::filesystem::path& bundle) -> Result<void> {
        if (auto checked = updater::verify_offered_bundle(bundle, status, tools); !checked) {
          return fail(checked.error().text());
        }
        return ok();
      },
      *tools.files);
  if (reused) return std::move(*reused);
  return updater::download_and_stage_update(status, settings.stage_root, true, tools);
}

// Settled in the constructor, so packaged(), install_blocker() and swap() of one object answer for
// the same bundle.
bool NativeEffects::packaged() { return running_bundle_.has_value(); }

// Stays false when the link has no application to ask.
bool NativeEffects::app_active() {
  bool active = false;
  context_.app->with([&](platform::AppHandle& app) { active = app.window_focused(kMainWindow); });
  return active;
}

std::optional<updater::UpdateError> NativeEffects::install_blocker() {
  // No blocker here does not mean an install can work: outside a bundle, swap() refuses with its
  // own error.
  if (!running_bundle_) return std::nullopt;
  return updater::install_problem(*running_bundle_, *context_.settings->tools.files);
}

updater::UpdateResult<void> NativeEffects::swap(const std::filesystem::path& staged) {
  if (!running_bundle_) {
    return updater::fail_update(UpdateError::install("Updates install only in the packaged app"));
  }
  return updater::swap_in_bundle(staged, *running_bundle_, context_.settings->tools, context_.settings->started_from);
}

void NativeEffects::record_install_error(std::string_view sentence) {
  (void)context_.engine->record_update_install_error(sentence);
}

std::string update_status_script(const DesktopUpdateStatus& status) {
  // The JSON writer's output, never text pasted together: the release notes
  // come from the server.
  return "window.dispatchEvent(new CustomEvent('" + std::string(kStatusEvent) +
         "', { detail: " + json::dump(update_service::to_json(status)) + " }));";
}

std::string platform_key_for(std::string_view arch) {
  if (arch == "x86_64") return "linux-x86_64";
  if (arch == "arm64" || arch == "aarch64") return "linux-aarch64";
  return "";
}

// ---------------------------------------------------------------- driver

NativeUpdateDriver::NativeUpdateDriver(DriverSettings settings)
    : settings_(std::make_shared<const DriverSettings>([&settings] {
        // Filled in before the settings become const and shared. A value the caller supplied is
        // kept.
        if (!settings.started_from) settings.started_from = started_from_of(settings.running_executable);
        return std::move(settings);
      }())),
      app_(std::make_shared<AppLink>()) {}

// Must be registered before any entry point runs, since context_for looks the service up by this
// type.
platform::AnyState NativeUpdateDriver::new_service() {
  return platform::make_state(std::make_shared<update_service::UpdateService>(), "UpdateService");
}

DriverContext NativeUpdateDriver::context_for(platform::AppHandle& app) {
  app_->bind(app);
  return DriverContext{settings_, app_, registered<engine::DesktopEngine>(app, "DesktopEngine"),
                       registered<update_service::UpdateService>(app, "UpdateService")};
}

void NativeUpdateDriver::start(platform::AppHandle& app) {
  const DriverContext context = context_for(app);
  const auto& settings = *settings_;
  if (auto bundle = running_bundle_of(settings.running_executable)) {
    // What cannot be cleared blocks no install; it is said once a run.
    if (auto stuck = updater::remove_swap_leftovers(*bundle, *settings.tools.files)) {
      settings.diagnostics("[updater] could not clear what an update left beside the app: " + *stuck + "\n");
    }
  }
  // Pruning finishes before the periodic thread exists, so a check of that thread cannot be
  // staging a build meanwhile.
  updater::prune_staged_builds(settings.stage_root, settings.version, settings.build);
  // The context is captured by value; its shared pointers keep engine, service and settings alive
  // without the driver.
  start_or_die(context, [context] {
    // On this thread: the main thread never waits for a store still being
    // prepared.
    if (auto sentence = context.engine->restore_update_install_error()) {
      context.service->hold_install_error(std::move(*sentence));
      if (auto live = context.engine->get_update_status()) push_update_status(context, *live);
    }
    const auto& s = *context.settings;
    // A false from sleep ends the thread, here or between checks. The interval counts from the end
    // of a check, including any wait for its alert, so this thread's checks never overlap.
    if (!s.sleep(s.first_check_delay)) return;
    do {
      run(context, CheckTrigger::Scheduled);
    } while (s.sleep(s.check_interval));
  });
}

void NativeUpdateDriver::check_in_background(platform::AppHandle& app, CheckTrigger trigger) {
  const DriverContext context = context_for(app);
  // Cleared before the thread starts, so a focus event in between cannot bring up the old alert.
  if (trigger == CheckTrigger::Interactive) context.service->clear_pending_alert();
  start_or_die(context, [context, trigger] { run(context, trigger); });
}

void NativeUpdateDriver::on_focus(platform::AppHandle& app) {
  const DriverContext context = context_for(app);
  // Taken before the in-flight test, which is why a skipped alert is used up and not offered at
  // the next focus.
  const auto pending = context.service->take_pending_alert();
  if (!pending || context.service->manual_checks_in_flight() != 0) return;
  start_or_die(context, [context, alert = *pending] { present_and_act(context, alert, false); });
}

void NativeUpdateDriver::install_on_exit(platform::AppHandle& app) {
  const DriverContext context = context_for(app);
  NativeEffects effects(context);
  context.service->on_exit(effects);
  // Last, because on_exit may still publish through the link.
  app_->release();
}

DesktopUpdateStatus NativeUpdateDriver::run_check(platform::AppHandle& app, CheckTrigger trigger) {
  return run(context_for(app), trigger);
}

Result<DesktopUpdateStatus> NativeUpdateDriver::restart_now(platform::AppHandle& app) {
  return restart(context_for(app));
}

std::shared_ptr<shell_commands::UpdateRunner> NativeUpdateDriver::command_runner(platform::AppHandle& app) {
  try {
    return std::make_shared<BoundRunner>(context_for(app), std::string());
  } catch (const std::logic_error& missing) {
    return std::make_shared<BoundRunner>(std::nullopt, missing.what());
  }
}

}  // namespace corvenly::update_native
