/*
 * Checks the update service's decisions, published states and memory by running it against
 * scripted effects rather than a real server, app bundle or clock. The check, restart and exit
 * tests pair a service with a FakeEffects, set its answers, call check, restart_now or on_exit,
 * then compare the returned outcome with the service's session and the calls the fake recorded.
 * Left alone, the fake offers 1.1.0 build 150 and stages it, so a plain check ends in ready.
 * Concurrency tests park one thread on a latch inside a fetch or a stage, which fixes the order of
 * events without sleeping. The prompt and alert copy tables call free functions directly, and the
 * last test uses a real temporary directory.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "update_service/alert_copy.hpp"
#include "update_service/service.hpp"

namespace corvenly::update_service {
namespace {

namespace fs = std::filesystem;
using Kind = RestartOutcome::Kind;

// The fake clock returns this same instant on each call, so last_checked_at can be compared
// exactly and whole statuses can be compared with ==.
constexpr const char* kNow = "2026-01-01T00:00:00Z";
// The sentences here are what a person reads in error_message, compared word for word. They differ
// from the raw text an error is built with: an unreachable error made from a curl line still has
// to surface as this sentence.
constexpr const char* kUnreachable = "Couldn't reach the update server. Check your connection and try again.";
constexpr const char* kNotWritable = "Corvenly doesn't have permission to replace itself in this folder.";
constexpr const char* kInstallSentence = "Couldn't install the update. Nothing changed.";

// Builds an available, signature-verified offer for an app at 1.0.0 build 136. The defaults match
// what FakeEffects evaluates when a test changes nothing, so bundle_for(offer()) names the path a
// default check stages. With auto_download false, a check leaves the offer undownloaded unless
// mandatory is true.
DesktopUpdateStatus offer(std::string version = "1.1.0", std::uint64_t build = 150, bool mandatory = false,
                          bool auto_download = true) {
  DesktopUpdateStatus status = DesktopUpdateStatus::idle("1.0.0", 136, auto_download);
  status.state = UpdateState::Available;
  status.available_version = std::move(version);
  status.available_build = build;
  status.download_url = "https://downloads.example/Corvenly.app.tar.gz";
  status.signature = "sig";
  status.signature_verified = true;
  status.mandatory_upgrade = mandatory;
  return status;
}

// Gives the path the fake stage answers with, worked out from version and build alone: offer()
// gives /stage/v1.1.0-150/extracted/Corvenly.app. Offers that differ just in signature or in the
// mandatory flag share a path, so tests tell those apart by stage_count or state instead. An
// absent version becomes empty text and an absent build becomes 0. Nothing is created on disk.
fs::path bundle_for(const DesktopUpdateStatus& status) {
  return fs::path("/stage") / ("v" + status.available_version.value_or("") + "-" +
                               std::to_string(status.available_build.value_or(0))) /
         "extracted/Corvenly.app";
}

// Scripted effects. Every call is recorded; the live status is what was
// last published. Safe to use from several threads.
class FakeEffects final : public UpdateEffects {
 public:
  using Fetch = std::function<UpdateResult<std::optional<ReleaseResponse>>(bool manual)>;

  // Reads back what publish last stored, so one check's result is the starting point of the next,
  // and restart_now sees the offer a previous check left behind.
  DesktopUpdateStatus current_status() override {
    std::lock_guard lock(mutex_);
    return live_;
  }
  void publish(const DesktopUpdateStatus& status) override {
    std::lock_guard lock(mutex_);
    live_ = status;
    published_.push_back(status);
  }
  std::string now_iso() override { return kNow; }
  // The script is copied under the lock but run after the lock is released. A BlockedFetch script
  // waits on a latch, and holding mutex_ through that wait would stop publish, swap and set_fetch
  // on other threads, so the test that calls on_exit during a fetch would hang. The call is
  // recorded before the script runs, so fetch_count already includes a request that is still
  // blocked.
  UpdateResult<std::optional<ReleaseResponse>> fetch(bool manual) override {
    Fetch script;
    {
      std::lock_guard lock(mutex_);
      fetches_.push_back(manual);
      script = fetch_;
    }
    // An empty function tests false, so set_fetch(nullptr) and a default Fetch{} both bring back
    // the built-in answer: a release whose body is "{}". The body can stay a dummy because
    // evaluate below ignores it.
    if (script) return script(manual);
    return std::optional<ReleaseResponse>(ReleaseResponse{"{}", upgrade_required});
  }
  // Neither argument is looked at; the answer is whatever the test last assigned to evaluation.
  // That is how a test turns the same fetched body into another version, another build or a
  // refused manifest.
  UpdateResult<DesktopUpdateStatus> evaluate(std::string_view, bool) override {
    std::lock_guard lock(mutex_);
    return evaluation;
  }
  UpdateResult<fs::path> stage(const DesktopUpdateStatus& status) override {
    // The hook runs before mutex_ is taken. One test calls service.on_exit from it, which comes
    // back into this fake through swap on the same thread, and std::mutex cannot be locked twice
    // by one thread.
    if (while_staging) while_staging();
    std::lock_guard lock(mutex_);
    // The attempt is recorded before the error is returned, so stage_count counts failed downloads
    // as well. The tests on remembered refusals depend on this: 1 after three checks means two
    // checks did not try at all.
    staged_.push_back(status);
    if (stage_error) return fail_update(*stage_error);
    return bundle_for(status);
  }
  bool packaged() override { return is_packaged; }
  bool app_active() override { return active; }
  std::optional<UpdateError> install_blocker() override {
    std::lock_guard lock(mutex_);
    return blocker;
  }
  UpdateResult<void> swap(const fs::path& staged) override {
    std::lock_guard lock(mutex_);
    // As with stage, a failed attempt counts: the "swap failed" exit case expects one entry here
    // together with installed being false.
    swaps_.push_back(staged);
    if (swap_error) return fail_update(*swap_error);
    return {};
  }
  void record_install_error(std::string_view sentence) override {
    std::lock_guard lock(mutex_);
    recorded_.emplace_back(sentence);
  }

  // Runs at the start of every stage, on its thread (a quit meanwhile).
  std::function<void()> while_staging;

  void set_fetch(Fetch fetch) {
    std::lock_guard lock(mutex_);
    fetch_ = std::move(fetch);
  }
  // Replaces the live status without adding to published_, so a test can arrange a starting point
  // and still find just the service's own publications in the record.
  void set_live(DesktopUpdateStatus status) {
    std::lock_guard lock(mutex_);
    live_ = std::move(status);
  }
  // The states published so far, as their names; clears the record.
  std::vector<std::string> take_states() {
    // Clearing on read means each call answers for the steps since the previous one, which is how
    // tests check the states of a second or third check separately. Use published() to look
    // without clearing.
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& s : published_) out.emplace_back(state_name(s.state));
    published_.clear();
    return out;
  }
  std::vector<DesktopUpdateStatus> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }
  std::size_t fetch_count() {
    std::lock_guard lock(mutex_);
    return fetches_.size();
  }
  std::vector<bool> fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  std::size_t stage_count() {
    std::lock_guard lock(mutex_);
    return staged_.size();
  }
  std::vector<fs::path> swaps() {
    std::lock_guard lock(mutex_);
    return swaps_;
  }
  std::vector<std::string> recorded() {
    std::lock_guard lock(mutex_);
    return recorded_;
  }

  // Plain settings, written before threads start.
  UpdateResult<DesktopUpdateStatus> evaluation = offer();
  std::optional<UpdateError> stage_error;
  std::optional<UpdateError> swap_error;
  std::optional<UpdateError> blocker;
  bool upgrade_required = false;
  // Atomic because app_active reads it without the mutex, possibly on the thread that runs a
  // check, while tests change it between checks.
  std::atomic<bool> active{true};
  bool is_packaged = true;

 private:
  std::mutex mutex_;
  // Idle with no offer, so restart_now on a fresh service has nothing to install until a check has
  // run or set_live has put an offer here.
  DesktopUpdateStatus live_ = DesktopUpdateStatus::idle("1.0.0", 136, true);
  Fetch fetch_;
  std::vector<DesktopUpdateStatus> published_;
  std::vector<bool> fetches_;
  std::vector<DesktopUpdateStatus> staged_;
  std::vector<fs::path> swaps_;
  std::vector<std::string> recorded_;
};

// A success holding an empty optional: the server answered and had no release. This differs from
// unreachable below, whose result is itself an error, and the service must end in up to date for
// the one and in a failure for the other.
UpdateResult<std::optional<ReleaseResponse>> no_release(bool) { return std::optional<ReleaseResponse>(); }
UpdateResult<std::optional<ReleaseResponse>> unreachable(bool) {
  return fail_update(UpdateError::unreachable("curl: (6) Could not resolve host"));
}

// A fetch that reports it has started and then waits for the test.
struct BlockedFetch {
  std::latch started{1};
  std::latch release{1};
  // The returned function captures this, so the BlockedFetch has to outlive the check that uses
  // it. It serves one fetch: both latches start at 1 and cannot be reset, and a second call would
  // count started down below zero, which std::latch does not allow. Tests where a waiting check
  // may send its own request therefore replace the script before releasing the first.
  FakeEffects::Fetch fetch() {
    return [this](bool) -> UpdateResult<std::optional<ReleaseResponse>> {
      started.count_down();
      release.wait();
      return std::optional<ReleaseResponse>(ReleaseResponse{"{}", false});
    };
  }
};

// Waits, without sleeping, until `n` checks are queued on the check lock.
void await_waiting(const UpdateService& service, std::uint64_t n) {
  while (service.checks_waiting() < n) std::this_thread::yield();
}

// ------------------------------------------------------------ decide_prompt

TEST(UpdateServiceDecidePrompt, Table) {
  using D = PromptDecision;
  using A = Alert;
  using T = CheckTrigger;
  // These sessions are the memory decide_prompt weighs: nothing shown yet, the offered build 150
  // already prompted, the older build 149 prompted, and an install problem already shown.
  UpdateSession fresh;
  UpdateSession prompted_same;
  prompted_same.prompted_version = "1.1.0";
  prompted_same.prompted_build = 150;
  UpdateSession prompted_older = prompted_same;
  prompted_older.prompted_build = 149;
  UpdateSession problem_shown;
  problem_shown.install_problem_shown = true;

  // Every status made here carries the offer 1.1.0 build 150, also in the error and up-to-date
  // rows, so those rows show that a version being present does not by itself cause a prompt.
  auto state = [](UpdateState s, bool mandatory = false) {
    DesktopUpdateStatus status = offer("1.1.0", 150, mandatory);
    status.state = s;
    return status;
  };
  // A ready status without version or build. Against a session that has prompted nothing it counts
  // as already prompted, since absent matches absent; against one that prompted 1.1.0 build 150 it
  // counts as different and is shown.
  DesktopUpdateStatus no_version = state(UpdateState::Ready);
  no_version.available_version.reset();
  no_version.available_build.reset();

  struct Case {
    const char* name;
    T trigger;
    DesktopUpdateStatus status;
    std::optional<UpdateError> error;
    UpdateSession session;
    bool active;
    D decision;
    A alert;  // checked unless NoPrompt
  };
  // In two rows this error comes with a Ready state, which shows that the error is judged before
  // the state. The Interactive row yields CheckFailed rather than UpdateReady, and the Scheduled
  // row stays silent although a fresh, active session would have shown a ready build.
  const UpdateError unreachable_error = UpdateError::unreachable("x");
  // The rows spell out the rules per trigger. Requested gives no prompt. Interactive shows its
  // answer at once, whether or not the app is active or the build was prompted before, except
  // while checking or downloading or in an error state without an error. Scheduled speaks up for a
  // ready build, a mandatory offer or an install problem, and defers when the app is inactive. It
  // is silenced by a matching session: build 150 against prompted 150 gives NoPrompt, against 149
  // ShowNow, and a mandatory build gets no exception.
  const Case cases[] = {
      {"requested ready", T::Requested, state(UpdateState::Ready), {}, fresh, true, D::NoPrompt, A::UpToDate},
      {"requested error", T::Requested, state(UpdateState::Error), unreachable_error, fresh, true, D::NoPrompt,
       A::UpToDate},
      {"interactive unreachable", T::Interactive, state(UpdateState::Ready), unreachable_error, fresh, true,
       D::ShowNow, A::CheckFailed},
      {"interactive verification", T::Interactive, state(UpdateState::Error), UpdateError::verification("v"),
       fresh, false, D::ShowNow, A::SignatureRejected},
      {"interactive install", T::Interactive, state(UpdateState::Error), UpdateError::install("i"), fresh, true,
       D::ShowNow, A::InstallFailed},
      {"interactive move", T::Interactive, state(UpdateState::Error), UpdateError::move_to_applications(),
       problem_shown, true, D::ShowNow, A::MoveToApplicationsAlert},
      {"interactive not writable", T::Interactive, state(UpdateState::Error), UpdateError::not_writable(),
       problem_shown, false, D::ShowNow, A::CannotReplaceItself},
      {"scheduled unreachable", T::Scheduled, state(UpdateState::Ready), unreachable_error, fresh, true,
       D::NoPrompt, A::CheckFailed},
      {"scheduled verification", T::Scheduled, state(UpdateState::Error), UpdateError::verification("v"), fresh,
       true, D::NoPrompt, A::SignatureRejected},
      {"scheduled install", T::Scheduled, state(UpdateState::Error), UpdateError::install("i"), fresh, true,
       D::NoPrompt, A::InstallFailed},
      {"scheduled move active", T::Scheduled, state(UpdateState::Error), UpdateError::move_to_applications(),
       fresh, true, D::ShowNow, A::MoveToApplicationsAlert},
      {"scheduled not writable inactive", T::Scheduled, state(UpdateState::Error), UpdateError::not_writable(),
       fresh, false, D::Defer, A::CannotReplaceItself},
      {"scheduled problem already shown", T::Scheduled, state(UpdateState::Error), UpdateError::not_writable(),
       problem_shown, true, D::NoPrompt, A::CannotReplaceItself},
      {"interactive idle", T::Interactive, state(UpdateState::Idle), {}, fresh, false, D::ShowNow, A::UpToDate},
      {"interactive up to date", T::Interactive, state(UpdateState::UpToDate), {}, prompted_same, true,
       D::ShowNow, A::UpToDate},
      {"scheduled up to date", T::Scheduled, state(UpdateState::UpToDate), {}, fresh, true, D::NoPrompt,
       A::UpToDate},
      {"interactive available", T::Interactive, state(UpdateState::Available), {}, prompted_same, true,
       D::ShowNow, A::UpdateAvailable},
      {"scheduled available", T::Scheduled, state(UpdateState::Available), {}, fresh, true, D::NoPrompt,
       A::UpdateAvailable},
      {"interactive available mandatory", T::Interactive, state(UpdateState::Available, true), {},
       prompted_same, true, D::ShowNow, A::RequiredUpdateReady},
      {"scheduled available mandatory", T::Scheduled, state(UpdateState::Available, true), {}, fresh, false,
       D::Defer, A::RequiredUpdateReady},
      {"interactive ready prompted before", T::Interactive, state(UpdateState::Ready), {}, prompted_same, true,
       D::ShowNow, A::UpdateReady},
      {"interactive ready mandatory", T::Interactive, state(UpdateState::Ready, true), {}, fresh, true,
       D::ShowNow, A::RequiredUpdateReady},
      {"scheduled ready active", T::Scheduled, state(UpdateState::Ready), {}, fresh, true, D::ShowNow,
       A::UpdateReady},
      {"scheduled ready inactive", T::Scheduled, state(UpdateState::Ready), {}, fresh, false, D::Defer,
       A::UpdateReady},
      {"scheduled ready same build prompted", T::Scheduled, state(UpdateState::Ready), {}, prompted_same, true,
       D::NoPrompt, A::UpdateReady},
      {"scheduled ready other build prompted", T::Scheduled, state(UpdateState::Ready), {}, prompted_older,
       true, D::ShowNow, A::UpdateReady},
      {"scheduled ready mandatory prompted", T::Scheduled, state(UpdateState::Ready, true), {}, prompted_same,
       true, D::NoPrompt, A::RequiredUpdateReady},
      {"scheduled ready without any version", T::Scheduled, no_version, {}, fresh, true, D::NoPrompt,
       A::UpdateReady},
      {"scheduled ready without version, prompted before", T::Scheduled, no_version, {}, prompted_same, true,
       D::ShowNow, A::UpdateReady},
      {"interactive checking", T::Interactive, state(UpdateState::Checking), {}, fresh, true, D::NoPrompt,
       A::UpToDate},
      {"interactive downloading", T::Interactive, state(UpdateState::Downloading), {}, fresh, true, D::NoPrompt,
       A::UpToDate},
      {"interactive error state without error", T::Interactive, state(UpdateState::Error), {}, fresh, true,
       D::NoPrompt, A::UpToDate},
  };
  for (const auto& c : cases) {
    const Prompt prompt = decide_prompt(c.trigger, c.status, c.error, c.session, c.active);
    EXPECT_EQ(prompt.decision, c.decision) << c.name;
    if (c.decision != D::NoPrompt) {
      EXPECT_EQ(prompt.alert, c.alert) << c.name;
    }
  }
}

// ------------------------------------------------------------ checks

TEST(UpdateServiceCheck, ReadyBuildPromptsOnceUntilANewBuildIsOffered) {
  UpdateService service;
  FakeEffects effects;

  const CheckOutcome first = service.check(effects, CheckTrigger::Scheduled);
  // The full path of a successful check. The order matters to anything that displays progress: a
  // download is announced before staging starts, and ready is published once a bundle path exists.
  EXPECT_EQ(effects.take_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(first.status.state, UpdateState::Ready);
  EXPECT_EQ(first.status.last_checked_at, kNow);
  EXPECT_FALSE(first.error);
  EXPECT_EQ(first.decision, PromptDecision::ShowNow);
  EXPECT_EQ(first.alert, Alert::UpdateReady);
  // A Scheduled check passes manual as false to fetch; the Interactive check in a later test
  // passes true.
  EXPECT_EQ(effects.fetches(), std::vector<bool>{false});
  EXPECT_EQ(service.session().staged_app, bundle_for(offer()));
  EXPECT_EQ(service.session().prompted_version, "1.1.0");
  EXPECT_EQ(service.check_generation(), 1u);

  // The offer is found and staged again, but version and build now match what the session has
  // prompted, so the check stays silent.
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).decision, PromptDecision::NoPrompt);

  // The version stays 1.1.0 and just the build moves from 150 to 151. That must count as a new
  // offer, so both the staging and the prompt comparison have to look at the build too.
  effects.evaluation = offer("1.1.0", 151);
  const CheckOutcome newer = service.check(effects, CheckTrigger::Scheduled);
  EXPECT_EQ(newer.decision, PromptDecision::ShowNow);
  EXPECT_EQ(service.session().staged_build, 151u);
  EXPECT_EQ(service.session().prompted_build, 151u);
}

// "You're up to date" and failure alerts of Interactive checks leave the
// prompted build alone, so a periodic check that finds the build it already
// offered stays silent.
TEST(UpdateServiceCheck, UpToDateAndFailureAlertsKeepThePromptedBuild) {
  struct Case {
    const char* name;
    // Takes the service as well as the fake because the second case has to run a check of its own
    // to reach its starting point.
    std::function<void(UpdateService&, FakeEffects&)> arrange;
    Alert alert;
  };
  const Case cases[] = {
      {"up to date", [](UpdateService&, FakeEffects& e) { e.set_fetch(no_release); }, Alert::UpToDate},
      {"check failed after the offer went away",
       [](UpdateService& service, FakeEffects& e) {
         // An extra Requested check with no release withdraws the offer before the failing check
         // runs. Requested is used because it shows no alert, so this step cannot itself alter
         // what has been prompted.
         e.set_fetch(no_release);
         service.check(e, CheckTrigger::Requested);
         e.set_fetch(unreachable);
       },
       Alert::CheckFailed},
  };
  for (const auto& c : cases) {
    UpdateService service;
    FakeEffects effects;
    // This first prompt stores 1.1.0 build 150 in the session. The rest of the case checks that
    // nothing overwrites or clears it.
    EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).alert, Alert::UpdateReady) << c.name;
    c.arrange(service, effects);
    const CheckOutcome interactive = service.check(effects, CheckTrigger::Interactive);
    EXPECT_EQ(interactive.decision, PromptDecision::ShowNow) << c.name;
    EXPECT_EQ(interactive.alert, c.alert) << c.name;
    EXPECT_EQ(service.session().prompted_version, "1.1.0") << c.name;
    EXPECT_EQ(service.session().prompted_build, 150u) << c.name;

    effects.set_fetch(FakeEffects::Fetch{});  // the same build is offered again
    // The check ends in Ready, so silence here can come from nothing but the remembered build. Had
    // the Interactive alert in between cleared the prompted version, this would be ShowNow, and
    // the person would be asked twice about one build.
    const CheckOutcome later = service.check(effects, CheckTrigger::Scheduled);
    EXPECT_EQ(later.status.state, UpdateState::Ready) << c.name;
    EXPECT_EQ(later.decision, PromptDecision::NoPrompt) << c.name;
  }
}

// Deferring counts as prompting: the build is recorded when the alert is put aside, not when it
// finally appears. Otherwise each later periodic check would queue or show the same build again
// while the first alert is still waiting.
TEST(UpdateServiceCheck, UnfocusedReadyBuildIsDeferredAndRecordedAtOnce) {
  UpdateService service;
  FakeEffects effects;
  effects.active = false;
  const CheckOutcome outcome = service.check(effects, CheckTrigger::Scheduled);
  EXPECT_EQ(outcome.decision, PromptDecision::Defer);
  EXPECT_EQ(outcome.alert, Alert::UpdateReady);
  EXPECT_EQ(service.session().pending_alert, Alert::UpdateReady);
  EXPECT_EQ(service.session().prompted_version, "1.1.0");

  // The same build again is not deferred a second time; the first one stays.
  effects.active = true;
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).decision, PromptDecision::NoPrompt);
  // Taking the alert empties the slot, so the second call returns nothing and a deferred alert can
  // be shown once.
  EXPECT_EQ(service.take_pending_alert(), Alert::UpdateReady);
  EXPECT_EQ(service.take_pending_alert(), std::nullopt);

  // An Interactive check drops a deferred alert.
  effects.active = false;
  effects.evaluation = offer("1.2.0", 160);
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).decision, PromptDecision::Defer);
  // The Interactive check shows the 1.2.0 alert right away. The deferred alert for the same build
  // has to go, or it would appear a second time when the pending slot is next taken.
  EXPECT_EQ(service.check(effects, CheckTrigger::Interactive).decision, PromptDecision::ShowNow);
  EXPECT_EQ(service.session().pending_alert, std::nullopt);
}

TEST(UpdateServiceCheck, NoReleaseIsUpToDateWithTheLivePreferences) {
  UpdateService service;
  FakeEffects effects;
  effects.set_fetch(no_release);
  DesktopUpdateStatus live = DesktopUpdateStatus::idle("1.0.0", 136, true);
  // Preferences that differ from the fake's defaults, plus a stale error, let the comparison below
  // tell what is carried over from the live status and what is reset.
  live.preferences = {false, "beta"};
  live.error_message = "old";
  effects.set_live(live);

  const CheckOutcome outcome = service.check(effects, CheckTrigger::Interactive);
  EXPECT_EQ(effects.published().front().error_message, std::nullopt);  // "checking" clears it
  DesktopUpdateStatus expected = DesktopUpdateStatus::idle("1.0.0", 136, false);
  expected.state = UpdateState::UpToDate;
  expected.preferences = {false, "beta"};
  expected.last_checked_at = kNow;
  // Comparing the whole status also proves the absences: no offered version, download address or
  // error may be left. What stays from the live status is the installed version and the
  // preferences, with the state and the check time filled in.
  EXPECT_EQ(outcome.status, expected);
  EXPECT_EQ(outcome.decision, PromptDecision::ShowNow);
  EXPECT_EQ(outcome.alert, Alert::UpToDate);
  EXPECT_EQ(effects.fetches(), std::vector<bool>{true});
}

TEST(UpdateServiceCheck, AutoDownloadOffLeavesTheOfferButAMandatoryOneIsStaged) {
  UpdateService service;
  FakeEffects effects;
  // The last argument turns auto-download off in the evaluated status. The check then stops at
  // available: no downloading state, no stage call, and no prompt from a Scheduled check.
  effects.evaluation = offer("1.1.0", 150, false, false);

  const CheckOutcome scheduled = service.check(effects, CheckTrigger::Scheduled);
  EXPECT_EQ(effects.take_states(), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(scheduled.decision, PromptDecision::NoPrompt);
  EXPECT_EQ(effects.stage_count(), 0u);

  const CheckOutcome interactive = service.check(effects, CheckTrigger::Interactive);
  EXPECT_EQ(interactive.decision, PromptDecision::ShowNow);
  EXPECT_EQ(interactive.alert, Alert::UpdateAvailable);

  // The same version and build, now mandatory and still with auto-download off. Being mandatory
  // outweighs the preference, so this check is the first to stage, which brings stage_count from 0
  // to 1.
  effects.evaluation = offer("1.1.0", 150, true, false);
  const CheckOutcome mandatory = service.check(effects, CheckTrigger::Requested);
  effects.take_states();
  EXPECT_EQ(mandatory.status.state, UpdateState::Ready);
  EXPECT_EQ(mandatory.decision, PromptDecision::NoPrompt);  // Requested never prompts
  EXPECT_EQ(effects.stage_count(), 1u);
}

TEST(UpdateServiceCheck, BlockerShowsTheInstallProblemOnceAndForgetsTheStage) {
  UpdateService service;
  FakeEffects effects;
  service.check(effects, CheckTrigger::Scheduled);  // staged and prompted
  ASSERT_TRUE(service.session().staged_app);
  effects.take_states();

  // A blocker appearing after a build was staged. The states go from checking straight to error,
  // so it stops the check before any download is announced, and the staged build is dropped from
  // the session.
  effects.blocker = UpdateError::not_writable();
  const CheckOutcome first = service.check(effects, CheckTrigger::Scheduled);
  EXPECT_EQ(effects.take_states(), (std::vector<std::string>{"checking", "error"}));
  EXPECT_EQ(first.error, UpdateError::not_writable());
  EXPECT_EQ(first.status.error_message, kNotWritable);
  EXPECT_EQ(first.decision, PromptDecision::ShowNow);
  EXPECT_EQ(first.alert, Alert::CannotReplaceItself);
  EXPECT_FALSE(service.session().staged_app);
  EXPECT_TRUE(service.session().install_problem_shown);

  // install_problem_shown was set by the previous check, which silences further Scheduled ones.
  // The Interactive check on the next line ignores that flag, because a person who asks gets an
  // answer each time.
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).decision, PromptDecision::NoPrompt);
  EXPECT_EQ(service.check(effects, CheckTrigger::Interactive).decision, PromptDecision::ShowNow);
}

TEST(UpdateServiceCheck, FailureWhileTheOfferIsStagedStaysReady) {
  UpdateService service;
  FakeEffects effects;
  service.check(effects, CheckTrigger::Scheduled);
  effects.take_states();

  // With a build staged, a failed check falls back to ready rather than error, so the update can
  // still be installed. Ready therefore does not mean the last check succeeded; the outcome's
  // error and the status's error_message tell that.
  effects.set_fetch(unreachable);
  const CheckOutcome scheduled = service.check(effects, CheckTrigger::Scheduled);
  EXPECT_EQ(effects.take_states(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_EQ(scheduled.status.error_message, kUnreachable);
  EXPECT_EQ(scheduled.status.available_version, "1.1.0");
  // text() keeps the raw detail the error was built from, while error_message carries the readable
  // sentence. Code that shows something to a person uses the latter.
  EXPECT_EQ(scheduled.error->text(), "curl: (6) Could not resolve host");
  EXPECT_EQ(scheduled.decision, PromptDecision::NoPrompt);
  EXPECT_TRUE(service.session().staged_app);  // a failure keeps the staged build

  const CheckOutcome interactive = service.check(effects, CheckTrigger::Interactive);
  EXPECT_EQ(interactive.status.state, UpdateState::Ready);
  // The state is Ready, yet the alert is CheckFailed: a person who asked for a check learns that
  // it failed instead of being offered the build that was already staged.
  EXPECT_EQ(interactive.decision, PromptDecision::ShowNow);
  EXPECT_EQ(interactive.alert, Alert::CheckFailed);
}

TEST(UpdateServiceCheck, FailuresWithoutAStagedOfferAreErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeEffects&)> arrange;
    std::vector<std::string> states;
    Alert alert;
  };
  // The states column shows how far each failure lets a check get. The failed stage alone passes
  // through downloading; an unreachable server, a refused manifest and a blocker end the check
  // before that.
  const Case cases[] = {
      {"unreachable", [](FakeEffects& e) { e.set_fetch(unreachable); }, {"checking", "error"},
       Alert::CheckFailed},
      {"manifest refused", [](FakeEffects& e) { e.evaluation = fail_update(UpdateError::verification("bad")); },
       {"checking", "error"}, Alert::SignatureRejected},
      {"stage failed", [](FakeEffects& e) { e.stage_error = UpdateError::verification("archive"); },
       {"checking", "downloading", "error"}, Alert::SignatureRejected},
      {"blocked", [](FakeEffects& e) { e.blocker = UpdateError::move_to_applications(); },
       {"checking", "error"}, Alert::MoveToApplicationsAlert},
  };
  for (const auto& c : cases) {
    UpdateService service;
    FakeEffects effects;
    c.arrange(effects);
    const CheckOutcome outcome = service.check(effects, CheckTrigger::Interactive);
    EXPECT_EQ(effects.take_states(), c.states) << c.name;
    EXPECT_EQ(outcome.status.state, UpdateState::Error) << c.name;
    // The published message must be the one the returned error gives, so the status on screen and
    // the alert cannot tell different stories. last_check, compared below, has to keep the same
    // error too.
    EXPECT_EQ(outcome.status.error_message, outcome.error->message()) << c.name;
    EXPECT_EQ(outcome.status.last_checked_at, kNow) << c.name;
    EXPECT_EQ(outcome.alert, c.alert) << c.name;
    EXPECT_FALSE(service.session().staged_app) << c.name;
    ASSERT_TRUE(service.last_check()) << c.name;
    EXPECT_EQ(service.last_check()->error, outcome.error) << c.name;
  }
}

TEST(UpdateServiceCheck, HeldInstallErrorShowsWithAnOfferAndClearsOtherwise) {
  UpdateService service;
  FakeEffects effects;
  // Hands the service the sentence of an install that failed earlier. Two checks follow that both
  // end with an offer, and both must carry it, so showing the sentence does not use it up. A check
  // without a release clears it from the status and from the session.
  service.hold_install_error(kInstallSentence);
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).status.error_message, kInstallSentence);
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).status.error_message, kInstallSentence);

  effects.set_fetch(no_release);
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).status.error_message, std::nullopt);
  EXPECT_EQ(service.session().held_install_error, std::nullopt);
}

TEST(UpdateServiceCheck, ADifferentOfferForgetsTheStageAndItsDeferredAlertOnly) {
  UpdateService service;
  FakeEffects effects;
  effects.active = false;
  // Puts a stage into the session without a check, so nothing has been prompted yet and the
  // deferral further down can still happen.
  service.remember_stage(offer(), bundle_for(offer()));
  effects.evaluation = offer("1.1.0", 150, false, false);
  service.check(effects, CheckTrigger::Scheduled);  // the same offer: kept
  EXPECT_EQ(service.session().staged_app, bundle_for(offer()));

  // Same version, build and signature, now mandatory. The stage still belongs to this offer, and
  // the check defers, which also shows that the previous check recorded no prompt.
  effects.evaluation = offer("1.1.0", 150, true, true);
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).decision, PromptDecision::Defer);
  EXPECT_EQ(service.session().pending_alert, Alert::RequiredUpdateReady);

  // 1.2.0 is offered but not downloaded, so no new stage replaces the old one. The 1.1.0 stage is
  // dropped, and with it the deferred RequiredUpdateReady, which would have invited a restart into
  // a build that is no longer held.
  effects.evaluation = offer("1.2.0", 160, false, false);  // a different offer, not downloaded
  service.check(effects, CheckTrigger::Scheduled);
  EXPECT_FALSE(service.session().staged_app);
  EXPECT_EQ(service.session().pending_alert, std::nullopt);

  // A deferred install problem survives a forgotten stage.
  effects.blocker = UpdateError::not_writable();
  EXPECT_EQ(service.check(effects, CheckTrigger::Scheduled).decision, PromptDecision::Defer);
  EXPECT_EQ(service.session().pending_alert, Alert::CannotReplaceItself);
  // Forgetting the stage clears a pending alert that is about the stage. CannotReplaceItself is
  // about the folder the app is in, which remains true, so it has to stay pending.
  service.forget_stage();
  EXPECT_EQ(service.session().pending_alert, Alert::CannotReplaceItself);
}

// A newer offer is downloaded while an older one is staged: until the newer
// one is verified, the older stays staged, so a quit meanwhile installs it
// and a failed download leaves it ready.
TEST(UpdateServiceCheck, TheStagedBuildStaysUntilANewerOneIsVerified) {
  UpdateService service;
  FakeEffects effects;
  effects.evaluation = offer("1.1.0", 150);
  service.check(effects, CheckTrigger::Scheduled);
  ASSERT_EQ(service.session().staged_app, bundle_for(offer("1.1.0", 150)));

  // Quit while 1.2.0 downloads: 1.1.0 goes in.
  effects.evaluation = offer("1.2.0", 160);
  effects.is_packaged = true;
  // on_exit is called from inside the check's own stage call, on the same thread. It must not wait
  // for that check to finish, or this test would hang. At this moment 1.2.0 is unverified, so the
  // swap must receive the 1.1.0 bundle.
  effects.while_staging = [&] { service.on_exit(effects); };
  service.check(effects, CheckTrigger::Scheduled);
  EXPECT_EQ(effects.swaps(), std::vector<fs::path>{bundle_for(offer("1.1.0", 150))});

  // A newer download that fails keeps the staged one ready.
  UpdateService other;
  FakeEffects second;
  second.evaluation = offer("1.1.0", 150);
  other.check(second, CheckTrigger::Scheduled);
  second.evaluation = offer("1.2.0", 160);
  second.stage_error = UpdateError::unreachable("curl: (6)");
  // The failed check reports the older build again: ready, version 1.1.0, with the connection
  // sentence beside it. The status must match the bundle that is actually staged, not the one that
  // failed to arrive.
  const auto failed = other.check(second, CheckTrigger::Scheduled);
  EXPECT_EQ(other.session().staged_app, bundle_for(offer("1.1.0", 150)));
  EXPECT_EQ(failed.status.state, UpdateState::Ready);
  EXPECT_EQ(failed.status.available_version, "1.1.0");
  EXPECT_EQ(failed.status.error_message, kUnreachable);

  // Once the newer one is verified, it is the one staged.
  second.stage_error.reset();
  // An unreachable error is not held against the offer, so the same 1.2.0 is tried again and now
  // takes the place of 1.1.0 in the session.
  other.check(second, CheckTrigger::Scheduled);
  EXPECT_EQ(other.session().staged_app, bundle_for(offer("1.2.0", 160)));
}

// ------------------------------------------------------------ coalescing

TEST(UpdateServiceConcurrency, TwoInteractiveChecksShareOneRequest) {
  UpdateService service;
  FakeEffects effects;
  BlockedFetch blocked;
  effects.set_fetch(blocked.fetch());

  auto first = std::async(std::launch::async, [&] { return service.check(effects, CheckTrigger::Interactive); });
  // Once this returns, the first check is inside its fetch and ahead of the second. Starting the
  // second earlier would leave it open which of them sends the request.
  blocked.started.wait();
  auto second = std::async(std::launch::async, [&] { return service.check(effects, CheckTrigger::Interactive); });
  // The request must not be released until the second check is queued behind the first. Released
  // sooner, the first could finish before the second arrives, which would then send its own
  // request and make fetch_count 2.
  await_waiting(service, 1);
  EXPECT_EQ(service.manual_checks_in_flight(), 2u);
  blocked.release.count_down();

  const CheckOutcome a = first.get();
  const CheckOutcome b = second.get();
  EXPECT_EQ(effects.fetch_count(), 1u);
  EXPECT_EQ(effects.take_states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  // The waiting check adopts the status of the finished one but still gets a decision of its own.
  // Nothing is published twice, and the in-flight count, 2 while both were pending, is back to 0.
  EXPECT_EQ(a.status, b.status);
  EXPECT_EQ(b.decision, PromptDecision::ShowNow);
  EXPECT_EQ(b.alert, Alert::UpdateReady);
  EXPECT_EQ(service.check_generation(), 1u);  // a takeover records nothing
  EXPECT_EQ(service.manual_checks_in_flight(), 0u);
}

TEST(UpdateServiceConcurrency, WhoTakesOverWhom) {
  struct Case {
    const char* name;
    CheckTrigger running;
    CheckTrigger waiting;
    // 1 means the waiting check accepted the answer of the one before it; 2 means it sent its own
    // request. A Scheduled result does not satisfy a waiting Interactive or Requested check, while
    // Scheduled accepts either a Scheduled or a Requested one.
    std::size_t fetches;
  };
  const Case cases[] = {
      {"scheduled behind scheduled", CheckTrigger::Scheduled, CheckTrigger::Scheduled, 1},
      {"interactive behind scheduled", CheckTrigger::Scheduled, CheckTrigger::Interactive, 2},
      {"requested behind scheduled", CheckTrigger::Scheduled, CheckTrigger::Requested, 2},
      {"scheduled behind requested", CheckTrigger::Requested, CheckTrigger::Scheduled, 1},
      {"requested behind interactive", CheckTrigger::Interactive, CheckTrigger::Requested, 1},
  };
  for (const auto& c : cases) {
    UpdateService service;
    FakeEffects effects;
    BlockedFetch blocked;
    effects.set_fetch(blocked.fetch());
    auto first = std::async(std::launch::async, [&] { return service.check(effects, c.running); });
    blocked.started.wait();
    auto second = std::async(std::launch::async, [&] {
      return service.check(effects, c.waiting);
    });
    await_waiting(service, 1);
    // The running fetch already copied its script, so this changes just the next request. Without
    // it, a second request would enter the BlockedFetch again and count its spent latch down once
    // more.
    effects.set_fetch(nullptr);  // a check that runs its own request answers at once
    blocked.release.count_down();
    first.get();
    second.get();
    EXPECT_EQ(effects.fetch_count(), c.fetches) << c.name;
  }
}

TEST(UpdateServiceConcurrency, ScheduledCheckStaysSilentWhileAnInteractiveOneIsInFlight) {
  UpdateService service;
  FakeEffects effects;
  BlockedFetch blocked;
  effects.set_fetch(blocked.fetch());
  auto scheduled = std::async(std::launch::async, [&] { return service.check(effects, CheckTrigger::Scheduled); });
  blocked.started.wait();
  auto interactive =
      std::async(std::launch::async, [&] { return service.check(effects, CheckTrigger::Interactive); });
  await_waiting(service, 1);
  // The Interactive check runs its own request behind a Scheduled one, so it needs a script that
  // answers at once rather than the used latches.
  effects.set_fetch(nullptr);
  blocked.release.count_down();

  const CheckOutcome quiet = scheduled.get();
  EXPECT_EQ(quiet.status.state, UpdateState::Ready);
  // A fresh ready build would normally make a Scheduled check show an alert. It stays silent
  // because an Interactive check is already waiting and will show the same alert itself; otherwise
  // two would appear for one build.
  EXPECT_EQ(quiet.decision, PromptDecision::NoPrompt);
  const CheckOutcome asked = interactive.get();
  EXPECT_EQ(asked.decision, PromptDecision::ShowNow);
  EXPECT_EQ(asked.alert, Alert::UpdateReady);
  EXPECT_EQ(service.session().prompted_version, "1.1.0");
}

TEST(UpdateServiceConcurrency, CheckWaitsForAnInstallAndOnExitDoesNotWaitForACheck) {
  // restart_now holds the check lock while it stages and swaps.
  {
    UpdateService service;
    FakeEffects effects;
    // An offer that is live but not staged forces restart_now to call stage first, which gives the
    // test a point at which to hold it.
    effects.set_live(offer());
    std::latch in_stage{1};
    std::latch finish{1};
    // Forwards to the shared fake, so calls from the install and from the check land in one
    // record, and adds a stop inside stage. The fake and both latches are held by reference and
    // have to outlive it.
    struct StallingEffects final : UpdateEffects {
      FakeEffects& inner;
      std::latch& in_stage;
      std::latch& finish;
      StallingEffects(FakeEffects& e, std::latch& s, std::latch& f) : inner(e), in_stage(s), finish(f) {}
      DesktopUpdateStatus current_status() override { return inner.current_status(); }
      void publish(const DesktopUpdateStatus& s) override { inner.publish(s); }
      std::string now_iso() override { return inner.now_iso(); }
      UpdateResult<std::optional<ReleaseResponse>> fetch(bool m) override { return inner.fetch(m); }
      UpdateResult<DesktopUpdateStatus> evaluate(std::string_view b, bool u) override {
        return inner.evaluate(b, u);
      }
      UpdateResult<fs::path> stage(const DesktopUpdateStatus& s) override {
        in_stage.count_down();
        finish.wait();
        return inner.stage(s);
      }
      bool packaged() override { return true; }
      bool app_active() override { return true; }
      std::optional<UpdateError> install_blocker() override { return inner.install_blocker(); }
      UpdateResult<void> swap(const fs::path& p) override { return inner.swap(p); }
      void record_install_error(std::string_view s) override { inner.record_install_error(s); }
    } stalling(effects, in_stage, finish);

    auto install = std::async(std::launch::async, [&] { return service.restart_now(stalling); });
    in_stage.wait();
    // The check gets the plain fake, not the stalling one. Any staging it does then leaves
    // in_stage alone, a latch that has already been counted down to zero.
    auto check = std::async(std::launch::async, [&] { return service.check(effects, CheckTrigger::Scheduled); });
    await_waiting(service, 1);
    // The check is queued but has not contacted the server, so the wait for the install comes
    // before the fetch, not somewhere after it.
    EXPECT_EQ(effects.fetch_count(), 0u);
    finish.count_down();
    auto restarted = install.get();
    ASSERT_TRUE(restarted);
    EXPECT_EQ(restarted->kind, Kind::Relaunch);
    check.get();
    EXPECT_EQ(effects.fetch_count(), 1u);  // it ran after the install
  }
  // on_exit swaps while a check still waits for the server.
  {
    UpdateService service;
    FakeEffects effects;
    // Gives on_exit something to install without running a check first, so the single check in
    // this block is the one that gets stuck in its fetch.
    service.remember_stage(offer(), bundle_for(offer()));
    BlockedFetch blocked;
    effects.set_fetch(blocked.fetch());
    auto check = std::async(std::launch::async, [&] { return service.check(effects, CheckTrigger::Scheduled); });
    blocked.started.wait();
    // Runs on the test thread while the check is blocked, and the release comes after it. If
    // on_exit waited for the check, neither could go on. Quitting the app therefore does not
    // depend on a slow server.
    service.on_exit(effects);
    EXPECT_EQ(effects.swaps(), std::vector<fs::path>{bundle_for(offer())});
    EXPECT_TRUE(service.session().installed);
    blocked.release.count_down();
    check.get();
  }
}

// ------------------------------------------------------------ restart and exit

TEST(UpdateServiceRestart, RelaunchThenAlreadyInstalled) {
  UpdateService service;
  FakeEffects effects;
  service.check(effects, CheckTrigger::Scheduled);
  // Held here so that the successful restart has something to clear: after a swap, an older
  // install failure no longer describes the app.
  service.hold_install_error(kInstallSentence);

  auto first = service.restart_now(effects);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, Kind::Relaunch);
  EXPECT_EQ(effects.swaps(), std::vector<fs::path>{bundle_for(offer())});
  EXPECT_EQ(service.session().held_install_error, std::nullopt);

  // The first restart marked the session as installed. Both this call and the on_exit after it
  // must see that and leave the bundle alone, so the fake still holds a single swap at the end.
  auto second = service.restart_now(effects);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->kind, Kind::AlreadyInstalled);
  service.on_exit(effects);
  EXPECT_EQ(effects.swaps().size(), 1u);
}

TEST(UpdateServiceRestart, NothingOfferedRunsAnInteractiveCheckWithoutDeadlock) {
  UpdateService service;
  FakeEffects effects;
  effects.set_fetch(no_release);
  std::promise<UpdateResult<RestartOutcome>> done;
  auto answer = done.get_future();
  // With nothing offered, restart_now turns into an Interactive check, which needs the check lock
  // restart_now uses for installing. A plain thread and a promise let the wait below give up after
  // 30 seconds and fail the test; a future from std::async would block again in its destructor.
  std::thread([&service, &effects, done = std::move(done)]() mutable {
    done.set_value(service.restart_now(effects));
  }).detach();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "restart_now deadlocked";
  auto outcome = answer.get();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::Checked);
  // The whole check outcome is handed back, with its decision and alert, so the caller can show
  // "You're up to date" just as after an ordinary Interactive check.
  ASSERT_TRUE(outcome->checked);
  EXPECT_EQ(outcome->checked->status.state, UpdateState::UpToDate);
  EXPECT_EQ(outcome->checked->decision, PromptDecision::ShowNow);
  EXPECT_EQ(outcome->checked->alert, Alert::UpToDate);
  EXPECT_EQ(effects.fetches(), std::vector<bool>{true});
}

TEST(UpdateServiceRestart, AnUnstagedOfferIsStagedFirst) {
  UpdateService service;
  FakeEffects effects;
  // Auto-download is off and no stage is remembered, yet an explicit restart downloads anyway. The
  // preference limits what checks do by themselves, not what a person asks for.
  DesktopUpdateStatus available = offer("1.1.0", 150, false, false);
  available.error_message = "Couldn't install the update. Nothing changed.";
  effects.set_live(available);

  auto outcome = service.restart_now(effects);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, Kind::Relaunch);
  const auto published = effects.published();
  // Downloading and ready are the two publications; the swap adds none. The old install sentence
  // set above must be gone by the time ready is published.
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].state, UpdateState::Downloading);
  EXPECT_EQ(published[1].state, UpdateState::Ready);
  EXPECT_EQ(published[1].error_message, std::nullopt);
  EXPECT_EQ(service.session().staged_app, bundle_for(available));
}

TEST(UpdateServiceRestart, StageAndSwapErrorsAreReturned) {
  {
    UpdateService service;
    FakeEffects effects;
    effects.set_live(offer());
    effects.stage_error = UpdateError::verification("archive signature");
    auto outcome = service.restart_now(effects);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), UpdateError::verification("archive signature"));
    // A stage failure is both returned and published. restart_now had already announced
    // downloading, so without the second publication the live status would stay there.
    EXPECT_EQ(effects.take_states(), (std::vector<std::string>{"downloading", "error"}));
    EXPECT_EQ(effects.current_status().error_message,
              "The download didn't pass its signature check, so nothing changed.");
  }
  {
    UpdateService service;
    FakeEffects effects;
    effects.is_packaged = false;
    // The check still stages, since packaging does not matter to it, and the refusal comes from
    // swap. In contrast to the stage failure above, a swap error is returned without being
    // published, and the session stays not installed.
    effects.swap_error = UpdateError::install("Updates install only in the packaged app");
    service.check(effects, CheckTrigger::Scheduled);  // stages even unpackaged
    effects.take_states();
    auto outcome = service.restart_now(effects);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().text(), "Updates install only in the packaged app");
    EXPECT_TRUE(effects.take_states().empty());  // the driver reports it
    EXPECT_FALSE(service.session().installed);
  }
}

TEST(UpdateServiceExit, InstallsAStagedBuildOnceAndRecordsAFailure) {
  struct Case {
    const char* name;
    bool packaged;
    bool staged;
    std::optional<UpdateError> swap_error;
    // Counts attempts rather than successes, so the failing rows have 1 as well. The two rows with
    // 0 never reach swap: one app is not packaged, the other has nothing staged.
    std::size_t swaps;
    std::vector<std::string> recorded;
    bool installed;
  };
  const Case cases[] = {
      {"not packaged", false, true, std::nullopt, 0, {}, false},
      {"nothing staged", true, false, std::nullopt, 0, {}, false},
      {"swapped", true, true, std::nullopt, 1, {}, true},
      {"swap failed", true, true, UpdateError::install("Could not move the update into place: x"), 1,
       {kInstallSentence}, false},
      {"not writable", true, true, UpdateError::not_writable(), 1, {kNotWritable}, false},
      // Another bundle is at the app's path now: nothing failed for the
      // person, and the stage goes.
      {"app replaced meanwhile", true, true,
       UpdateError::install("x").because(updater::UpdateCause::Replaced), 1, {}, false},
  };
  for (const auto& c : cases) {
    UpdateService service;
    FakeEffects effects;
    effects.is_packaged = c.packaged;
    effects.swap_error = c.swap_error;
    if (c.staged) service.remember_stage(offer(), bundle_for(offer()));
    service.on_exit(effects);
    EXPECT_EQ(effects.swaps().size(), c.swaps) << c.name;
    EXPECT_EQ(effects.recorded(), c.recorded) << c.name;
    EXPECT_EQ(service.session().installed, c.installed) << c.name;
    // on_exit reports nothing through the live status in any of the cases. A failure goes to
    // record_install_error instead, as the readable sentence and not as the raw text of the error.
    EXPECT_TRUE(effects.published().empty()) << c.name;
    const bool replaced = c.swap_error && c.swap_error->cause() == updater::UpdateCause::Replaced;
    // An ordinary swap failure keeps the stage, so it can be tried again. Replaced drops it,
    // because the bundle now at the app's path is not the one this update was meant for. A
    // successful swap keeps the stage in the session too; there it is the installed flag that
    // prevents a second swap.
    EXPECT_EQ(service.session().staged_app.has_value(), c.staged && !replaced) << c.name;
  }
}

// What a refusal teaches the rest of the run: an archive refused for what
// it holds is never downloaded again under the same offer (a new offer is);
// an app whose folder cannot be exchanged is said so before any download;
// an app replaced meanwhile drops the stage. Each failure reads its cause.
TEST(UpdateServiceCheck, RefusalsAreRememberedForTheRun) {
  using updater::UpdateCause;
  const std::string not_offered =
      "The update that was offered is not the version it claims to be, so nothing changed.";
  struct Case {
    const char* name;
    std::optional<UpdateError> stage_error;
    std::optional<UpdateError> swap_error;
    // 1 means the first refusal was remembered and the next two checks did not download; 3 means
    // each check tried again. Four of the rows share the verification variant and still differ, so
    // the cause decides this, not the variant.
    std::size_t stages_after_three_checks;  // with the same offer
    std::string second_sentence;            // of the check after the failure
  };
  const Case cases[] = {
      {"not the offered release", UpdateError::verification("x").because(UpdateCause::NotOffered), std::nullopt, 1,
       not_offered},
      {"unreadable", UpdateError::verification("x").because(UpdateCause::Unreadable), std::nullopt, 1,
       "The update holds files Corvenly can't read, so nothing changed."},
      {"a signature that failed is tried again", UpdateError::verification("x"), std::nullopt, 3,
       "The download didn't pass its signature check, so nothing changed."},
      {"a read that failed judged nothing and is tried again",
       UpdateError::verification("x").because(UpdateCause::ReadFailed), std::nullopt, 3,
       "Corvenly couldn't read the update it downloaded, so nothing changed. The next check tries again."},
      {"no exchange at the install", std::nullopt,
       UpdateError::not_writable("EXDEV").because(UpdateCause::NoExchange), 1,
       UpdateError::not_writable("EXDEV").because(UpdateCause::NoExchange).message()},
  };
  for (const auto& c : cases) {
    UpdateService service;
    FakeEffects effects;
    effects.stage_error = c.stage_error;
    effects.swap_error = c.swap_error;
    service.check(effects, CheckTrigger::Requested);
    // For the row that fails at the swap, the first check stages normally and the restart then
    // learns that the folder cannot exchange bundles. Both later checks must report that without
    // staging, which keeps the count at 1.
    if (c.swap_error) {
      const auto swapped = service.restart_now(effects);
      ASSERT_FALSE(swapped) << c.name;
    }
    const auto second = service.check(effects, CheckTrigger::Requested);
    EXPECT_EQ(second.status.state, UpdateState::Error) << c.name;
    EXPECT_EQ(second.status.error_message, c.second_sentence) << c.name;
    service.check(effects, CheckTrigger::Requested);
    EXPECT_EQ(effects.stage_count(), c.stages_after_three_checks) << c.name;
  }
  // A new offer (another signature) is downloaded.
  UpdateService service;
  FakeEffects effects;
  effects.stage_error = UpdateError::verification("x").because(UpdateCause::NotOffered);
  service.check(effects, CheckTrigger::Requested);
  auto fixed = offer();
  // Version and build are unchanged, so a new signature alone makes this a different offer and
  // lifts the remembered refusal. The count of 2 is the refused attempt plus this one.
  fixed.signature = "another signature";
  effects.evaluation = fixed;
  effects.stage_error.reset();
  EXPECT_EQ(service.check(effects, CheckTrigger::Requested).status.state, UpdateState::Ready);
  EXPECT_EQ(effects.stage_count(), 2u);
  // Restart after a refusal is refused the same way, without a download.
  UpdateService again;
  FakeEffects refused;
  refused.stage_error = UpdateError::verification("x").because(UpdateCause::NotOffered);
  again.check(refused, CheckTrigger::Requested);
  // Puts the offer back as available, the state in which restart_now would normally stage it. The
  // remembered refusal must stop it first, which the unchanged stage count of 1 confirms.
  refused.set_live(offer());
  const auto restarted = again.restart_now(refused);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), not_offered);
  EXPECT_EQ(refused.stage_count(), 1u);
  // An app replaced meanwhile: the stage goes, the sentence says why.
  UpdateService replaced;
  FakeEffects moved;
  // This build stages well and fails in the swap. Replaced then removes the stage, as it does at
  // exit, but here the reason is returned to the person who asked for the restart.
  moved.swap_error = UpdateError::install("x").because(UpdateCause::Replaced);
  replaced.check(moved, CheckTrigger::Requested);
  const auto swapped = replaced.restart_now(moved);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(),
            "Another copy of Corvenly was put in its place while it ran, so the update was not installed.");
  EXPECT_FALSE(replaced.session().staged_app);
}

// ------------------------------------------------------------ alerts and stages

TEST(UpdateServiceAlerts, EachKindIsOnScreenAtMostOnce) {
  UpdateService service;
  EXPECT_TRUE(service.begin_alert(Alert::UpToDate));
  // A false result tells the caller that this kind is already on screen and must not be opened
  // again. Kinds are tracked separately, and a kind stays taken until end_alert is called for it,
  // so each true has to be paired with that call.
  EXPECT_FALSE(service.begin_alert(Alert::UpToDate));
  EXPECT_TRUE(service.begin_alert(Alert::CheckFailed));
  service.end_alert(Alert::UpToDate);
  EXPECT_TRUE(service.begin_alert(Alert::UpToDate));
}

TEST(UpdateServiceAlerts, AFailureShowsTheAlertOfItsCauseElseOfItsVariant) {
  using updater::UpdateCause;
  struct Case {
    UpdateError error;
    Alert alert;
  };
  // A cause that has its own alert wins over the variant. A verification error alone gives
  // SignatureRejected, but with NoRoom it gives NotEnoughSpace, as do unreachable and install
  // errors with that cause. The first five rows have no cause and fall back to the variant.
  const Case cases[] = {
      {UpdateError::unreachable("x"), Alert::CheckFailed},
      {UpdateError::verification("x"), Alert::SignatureRejected},
      {UpdateError::install("x"), Alert::InstallFailed},
      {UpdateError::move_to_applications(), Alert::MoveToApplicationsAlert},
      {UpdateError::not_writable(), Alert::CannotReplaceItself},
      {UpdateError::unreachable("x").because(UpdateCause::NoRoom), Alert::NotEnoughSpace},
      {UpdateError::verification("x").because(UpdateCause::NoRoom), Alert::NotEnoughSpace},
      {UpdateError::install("x").because(UpdateCause::NoRoom), Alert::NotEnoughSpace},
      {UpdateError::not_writable("x").because(UpdateCause::NoExchange), Alert::CannotSwapHere},
      {UpdateError::verification("x").because(UpdateCause::Processor), Alert::OtherProcessor},
      {UpdateError::verification("x").because(UpdateCause::NotOffered), Alert::NotTheOfferedVersion},
      {UpdateError::verification("x").because(UpdateCause::Unreadable), Alert::UnreadableUpdate},
      {UpdateError::install("x").because(UpdateCause::Replaced), Alert::AppReplaced},
      {UpdateError::verification("x").because(UpdateCause::ReadFailed), Alert::UpdateNotRead},
  };
  for (const auto& c : cases) EXPECT_EQ(alert_for(c.error), c.alert) << c.error.diagnostic();
  // A place the app cannot swap itself in is told once a run, as one it may not write to.
  const auto prompt = decide_prompt(CheckTrigger::Scheduled, DesktopUpdateStatus::idle("1.0.0", 136, true),
                                    UpdateError::not_writable("x").because(UpdateCause::NoExchange), {}, true);
  EXPECT_EQ(prompt.decision, PromptDecision::ShowNow);
  EXPECT_EQ(prompt.alert, Alert::CannotSwapHere);
  // NoExchange shares the install_problem_shown flag with the other install problems, so having
  // shown any one of them in this run also silences a Scheduled CannotSwapHere.
  UpdateSession shown;
  shown.install_problem_shown = true;
  EXPECT_EQ(decide_prompt(CheckTrigger::Scheduled, DesktopUpdateStatus::idle("1.0.0", 136, true),
                          UpdateError::not_writable("x").because(UpdateCause::NoExchange), shown, true)
                .decision,
            PromptDecision::NoPrompt);
}

TEST(UpdateServiceAlerts, CopyTable) {
  struct Case {
    Alert alert;
    AlertCopy copy;
  };
  // Each expected copy lists the title, the body, the main button and an optional second button,
  // where nullopt means a single-button alert. A required update has no "Later", unlike the
  // ordinary ready alert.
  const Case cases[] = {
      {Alert::UpdateReady,
       {"A newer version of Corvenly is ready", "Restart now to install it, or it installs when you quit.",
        "Restart now", "Later"}},
      {Alert::RequiredUpdateReady,
       {"A required update is ready", "Restart Corvenly to install it and keep using Corvenly.", "Restart now",
        std::nullopt}},
      {Alert::UpdateAvailable,
       {"A newer version of Corvenly is available", "Restart now to download and install it.", "Restart now",
        "Later"}},
      {Alert::UpToDate, {"You're up to date", "You have the newest version of Corvenly.", "OK", std::nullopt}},
      {Alert::CheckFailed,
       {"Couldn't check for updates",
        "Corvenly couldn't reach the update server. Check your connection and try again.", "OK", std::nullopt}},
      {Alert::SignatureRejected,
       {"Couldn't install the update",
        "The download didn't pass its signature check, so nothing changed. The next check tries again.", "OK",
        std::nullopt}},
      {Alert::InstallFailed,
       {"Couldn't install the update", "Nothing changed. The next check tries again.", "OK", std::nullopt}},
      {Alert::MoveToApplicationsAlert,
       {"Move Corvenly to Applications",
        "Updates can't install while Corvenly runs from the disk image or Downloads. Drag it to your "
        "Applications folder, open it from there, and check again.",
        "OK", std::nullopt}},
      {Alert::CannotReplaceItself,
       {"Corvenly can't update itself here",
        "It doesn't have permission to replace itself in this folder. Download the newest build and replace "
        "it yourself.",
        "Download", "Not now"}},
      {Alert::NotEnoughSpace,
       {"Not enough disk space for the update",
        "There's not enough disk space for the update, so nothing changed. Free some space; the next check "
        "tries again.",
        "OK", std::nullopt}},
      {Alert::CannotSwapHere,
       {"Corvenly can't update itself here",
        "The file system of the folder Corvenly is in can't swap the app for its update in one step, so an "
        "update there could leave no app at all. Download the newest build and replace it yourself.",
        "Download", "Not now"}},
      {Alert::OtherProcessor,
       {"Couldn't install the update", "No update is made for this computer's processor, so nothing changed.",
        "OK", std::nullopt}},
      {Alert::NotTheOfferedVersion,
       {"Couldn't install the update",
        "The update that was offered is not the version it claims to be, so nothing changed.", "OK", std::nullopt}},
      {Alert::UnreadableUpdate,
       {"Couldn't install the update", "The update holds files Corvenly can't read, so nothing changed.", "OK",
        std::nullopt}},
      {Alert::UpdateNotRead,
       {"Couldn't install the update",
        "Corvenly couldn't read the update it downloaded, so nothing changed. The next check tries again.", "OK",
        std::nullopt}},
      {Alert::AppReplaced,
       {"Corvenly was replaced while it ran",
        "Another copy of Corvenly was put in its place, so this update was not installed. Quit and open Corvenly "
        "again to use that copy.",
        "OK", std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(alert_copy(c.alert, "Corvenly"), c.copy) << static_cast<int>(c.alert);
  }
  // The rows above all pass the real app name, so they could not tell a fixed name in the text
  // from the argument. A different name shows that it is filled in at both places in the sentence.
  EXPECT_EQ(alert_copy(Alert::RequiredUpdateReady, "X").body, "Restart X to install it and keep using X.");
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a writable
    // buffer that ends in them; a local string provides one.
    std::string pattern = (fs::temp_directory_path() / "update-service-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  // Removes the whole tree, also when a test returns early from a failed assertion, so later runs
  // start without leftovers.
  ~TempDir() { fs::remove_all(path); }
};

TEST(UpdateServiceStage, ReusesOnlyAVerifiedStageAndRemovesOneThatNoLongerVerifies) {
  TempDir dir;
  // The directory name has to be built from version and build in exactly this form, since the
  // lookup below receives the two as separate arguments and must arrive at this path.
  const fs::path stage = dir.path / "v1.1.0-150";
  const fs::path bundle = stage / "extracted" / "Corvenly.app";
  fs::create_directories(bundle);
  // Stand in for the signature check of the bundle, so the test can choose its result without a
  // signed app.
  const auto passes = [](const fs::path&) -> Result<void> { return {}; };
  const auto refuses = [](const fs::path&) -> Result<void> { return fail("changed"); };

  // The bundle exists and would pass the check, but without the "verified" marker the stage is not
  // reused. An extraction that was cut short looks just like this.
  EXPECT_EQ(find_reusable_stage(dir.path, "1.1.0", 150, passes), std::nullopt);  // no "verified" yet
  std::ofstream(stage / "verified").close();
  EXPECT_EQ(find_reusable_stage(dir.path, "1.1.0", 150, passes), bundle);
  // Build 151 leads to another directory, which does not exist. The version ".." on the next line
  // must find nothing either, as it would be a step in a path rather than a version.
  EXPECT_EQ(find_reusable_stage(dir.path, "1.1.0", 151, passes), std::nullopt);
  EXPECT_EQ(find_reusable_stage(dir.path, "..", 150, passes), std::nullopt);
  // None of the misses so far may delete anything. Only the refusal that follows removes the
  // stage, which is why it comes last: the marker and the bundle are gone afterwards, and the next
  // check has to download again.
  EXPECT_TRUE(fs::exists(stage));
  EXPECT_EQ(find_reusable_stage(dir.path, "1.1.0", 150, refuses), std::nullopt);
  EXPECT_FALSE(fs::exists(stage));
}

}  // namespace
}  // namespace corvenly::update_service
