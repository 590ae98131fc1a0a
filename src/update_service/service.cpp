/*
 * Runs self-update from the release check to the swap of the app bundle, with the outside work
 * done through UpdateEffects. check() either takes over a result finished while it waited or calls
 * run_locked, which fetches, evaluates, stages and publishes; decide() then turns the outcome into
 * an alert that shows, waits or stays silent. What is staged, prompted, refused or installed lives
 * in the session, which restart_now and on_exit read before they swap. Session locks end before an
 * effect is called, because effects can be slow and the helpers lock the session again.
 */
#include "update_service/service.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "updater/removal.hpp"
#include "updater/version.hpp"
#include "updater/staging.hpp"

namespace corvenly::update_service {
namespace {

// Undoes one increment on every way out, exceptions included.
class CountedScope {
 public:
  // With active false the pointer stays null, so neither this constructor nor release() touches
  // the counter.
  explicit CountedScope(std::atomic<std::uint64_t>& counter, bool active = true)
      : counter_(active ? &counter : nullptr) {
    if (counter_ != nullptr) counter_->fetch_add(1);
  }
  // A copy would subtract the same increment a second time.
  CountedScope(const CountedScope&) = delete;
  CountedScope& operator=(const CountedScope&) = delete;
  ~CountedScope() { release(); }
  // Ends the count early. Clearing the pointer makes a second call, such as the destructor's, do
  // nothing.
  void release() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
    counter_ = nullptr;
  }

 private:
  std::atomic<std::uint64_t>* counter_;
};

// An absent build counts as 0 wherever builds are stored or compared, so both sides of a
// comparison must go through here.
std::uint64_t build_or_zero(const std::optional<std::uint64_t>& build) { return build.value_or(0); }

DesktopUpdateStatus with_state(DesktopUpdateStatus status, UpdateState state) {
  status.state = state;
  return status;
}

bool is_offer_state(UpdateState state) {
  return state == UpdateState::Available || state == UpdateState::Ready;
}

// Both versions absent counts as the same offer, whatever the builds.
bool same_offer(const std::optional<std::string>& version_a, std::uint64_t build_a,
                const std::optional<std::string>& version_b, std::uint64_t build_b) {
  if (!version_a && !version_b) return true;
  if (!version_a || !version_b) return false;
  // The build counts too: version 1.2.0 build 7 and version 1.2.0 build 8 are different offers.
  return updater::same_version(*version_a, *version_b) && build_a == build_b;
}

// ShowNow when in front, Defer when not.
Prompt when_active(bool active, Alert alert) {
  return {active ? PromptDecision::ShowNow : PromptDecision::Defer, alert};
}

// decide() sets the flag for a deferred alert as well as a shown one, so background checks raise
// this kind of problem once a run.
Prompt install_problem_rule(const UpdateSession& session, bool active, Alert alert) {
  if (session.install_problem_shown) return {PromptDecision::NoPrompt, alert};
  return when_active(active, alert);
}

// Stays silent about the version and build last put before the person. After a prompt for build 7,
// build 7 again gives NoPrompt, while build 8 of the same version prompts anew.
Prompt prompt_rule(const DesktopUpdateStatus& status, const UpdateSession& session, bool active,
                   Alert alert) {
  if (session.prompted_version && status.available_version &&
      updater::same_version(*session.prompted_version, *status.available_version) &&
      session.prompted_build == build_or_zero(status.available_build)) {
    return {PromptDecision::NoPrompt, alert};
  }
  // With no version on either side there is no new offer to announce.
  if (!session.prompted_version && !status.available_version) return {PromptDecision::NoPrompt, alert};
  return when_active(active, alert);
}

}  // namespace

// The cause is the more exact answer and wins over the kind: an Install error with cause NoRoom
// becomes NotEnoughSpace, not InstallFailed. The kind decides only when the cause is None.
Alert alert_for(const UpdateError& error) {
  switch (error.cause()) {
    case updater::UpdateCause::NoRoom:
      return Alert::NotEnoughSpace;
    case updater::UpdateCause::NoExchange:
      return Alert::CannotSwapHere;
    case updater::UpdateCause::Processor:
      return Alert::OtherProcessor;
    case updater::UpdateCause::NotOffered:
      return Alert::NotTheOfferedVersion;
    case updater::UpdateCause::Unreadable:
      return Alert::UnreadableUpdate;
    case updater::UpdateCause::Replaced:
      return Alert::AppReplaced;
    case updater::UpdateCause::ReadFailed:
      return Alert::UpdateNotRead;
    case updater::UpdateCause::None:
      break;
  }
  switch (error.kind()) {
    case UpdateErrorKind::Unreachable:
      return Alert::CheckFailed;
    case UpdateErrorKind::Verification:
      return Alert::SignatureRejected;
    case UpdateErrorKind::MoveToApplications:
      return Alert::MoveToApplicationsAlert;
    case UpdateErrorKind::NotWritable:
      return Alert::CannotReplaceItself;
    case UpdateErrorKind::Install:
      break;
  }
  return Alert::InstallFailed;
}

bool is_update_alert(Alert alert) {
  return alert == Alert::UpdateReady || alert == Alert::RequiredUpdateReady ||
         alert == Alert::UpdateAvailable;
}

bool is_install_problem_alert(Alert alert) {
  return alert == Alert::MoveToApplicationsAlert || alert == Alert::CannotReplaceItself ||
         alert == Alert::CannotSwapHere;
}

Prompt decide_prompt(CheckTrigger trigger, const DesktopUpdateStatus& status,
                     const std::optional<UpdateError>& error, const UpdateSession& session, bool active) {
  constexpr Prompt kNone{PromptDecision::NoPrompt, Alert::UpToDate};
  // The caller of a Requested check gets the outcome back, but no alert, even for an error.
  if (trigger == CheckTrigger::Requested) return kNone;
  const bool interactive = trigger == CheckTrigger::Interactive;

  if (error) {
    const Alert alert = alert_for(*error);
    // A person who asked gets an answer at once, whatever the focus and whatever was shown before.
    if (interactive) return {PromptDecision::ShowNow, alert};
    // The kind decides here, not the alert: a background failure of another kind raises no alert
    // and is seen only in the published status.
    switch (error->kind()) {
      case UpdateErrorKind::MoveToApplications:
      case UpdateErrorKind::NotWritable:
        return install_problem_rule(session, active, alert);
      default:
        return {PromptDecision::NoPrompt, alert};
    }
  }

  switch (status.state) {
    case UpdateState::Idle:
    case UpdateState::UpToDate:
      return interactive ? Prompt{PromptDecision::ShowNow, Alert::UpToDate} : kNone;
    case UpdateState::Available:
      // An optional update that is not downloaded yet is no reason for a periodic check to
      // interrupt.
      if (!status.mandatory_upgrade) {
        return interactive ? Prompt{PromptDecision::ShowNow, Alert::UpdateAvailable} : kNone;
      }
      return interactive ? Prompt{PromptDecision::ShowNow, Alert::RequiredUpdateReady}
                         : prompt_rule(status, session, active, Alert::RequiredUpdateReady);
    case UpdateState::Ready: {
      const Alert alert = status.mandatory_upgrade ? Alert::RequiredUpdateReady : Alert::UpdateReady;
      return interactive ? Prompt{PromptDecision::ShowNow, alert}
                         : prompt_rule(status, session, active, alert);
    }
    default:
      return kNone;
  }
}

CheckOutcome UpdateService::check(UpdateEffects& effects, CheckTrigger trigger) {
  const bool interactive = trigger == CheckTrigger::Interactive;
  // Counted until check() returns, decision included, so a scheduled check ending meanwhile can
  // see that an interactive one will answer.
  CountedScope in_flight(manual_checks_in_flight_, interactive);
  // This check will bring its own alert, so an older deferred one must not appear beside it.
  if (interactive) session_.lock_ignoring_poison()->pending_alert.reset();

  // Must be read before waiting for the lock. If it reads 4 here and 5 once the lock is held,
  // another check finished in between and its result may be fresh enough to reuse.
  const std::uint64_t generation = check_generation_.load();
  // Raised after the generation is read, so whoever sees this check counted as waiting knows it
  // holds the older number.
  CountedScope waiting(checks_waiting_);
  auto check_guard = check_lock_.lock_ignoring_poison();
  waiting.release();

  std::optional<CheckOutcome> taken_over;
  if (check_generation_.load() != generation) {
    auto last = last_check_.lock_ignoring_poison();
    // A scheduled check accepts either kind of result. A manual one accepts only a manual result,
    // because fetch is told which kind it serves.
    if (*last && ((*last)->manual || trigger == CheckTrigger::Scheduled)) {
      // Only status and error are taken over; decide() works out the alert again for this check's
      // own trigger.
      taken_over = CheckOutcome{(*last)->status, (*last)->error};
    }
  }
  CheckOutcome outcome = taken_over ? std::move(*taken_over) : run_locked(effects, trigger);

  // Read while the check lock is still held: an interactive check waiting for it is counted now,
  // but could finish after the release and drop the count to 0, letting both checks prompt.
  const bool quiet = trigger == CheckTrigger::Scheduled && manual_checks_in_flight_.load() != 0;
  {
    // Moving the guard into this block frees the check lock at its closing brace, before decide()
    // asks for the focus.
    auto released = std::move(check_guard);
  }
  return decide(effects, trigger, quiet, std::move(outcome));
}

CheckOutcome UpdateService::run_locked(UpdateEffects& effects, CheckTrigger trigger) {
  const bool manual = trigger != CheckTrigger::Scheduled;
  // Kept as the base for the failure status, so a failed check still shows the offer known before
  // it.
  const DesktopUpdateStatus before = effects.current_status();
  {
    DesktopUpdateStatus checking = with_state(before, UpdateState::Checking);
    checking.error_message.reset();
    effects.publish(checking);
  }

  // Taken before the fetch, so last_checked_at is when the check began, however long a download
  // lasts.
  const std::string now = effects.now_iso();
  std::optional<UpdateError> failure;
  DesktopUpdateStatus status;

  auto fetched = effects.fetch(manual);
  if (!fetched) {
    failure = std::move(fetched.error());
  } else if (!*fetched) {
    // Read again after the fetch, because the preferences may have changed while it ran. The rest
    // starts from idle, which drops an earlier offer.
    const DesktopUpdateStatus fresh = effects.current_status();
    status = DesktopUpdateStatus::idle(fresh.current_version, fresh.current_build,
                                       fresh.preferences.auto_download);
    status.state = UpdateState::UpToDate;
    status.preferences = fresh.preferences;
  } else {
    auto evaluated = effects.evaluate((**fetched).body, (**fetched).upgrade_required);
    if (evaluated) {
      status = std::move(*evaluated);
    } else {
      failure = std::move(evaluated.error());
    }
  }

  if (!failure) {
    status.last_checked_at = now;

    // A mandatory upgrade downloads even when automatic downloads are switched off.
    const bool downloads_now =
        status.state == UpdateState::Available && (status.preferences.auto_download || status.mandatory_upgrade);
    bool stale = false;
    bool older_staged = false;
    {
      auto session = session_.lock_ignoring_poison();
      // True when the stage and the offer differ, which includes a stage with no offer left and an
      // offer with no stage.
      stale = !same_offer(session->staged_version, session->staged_build, status.available_version,
                          build_or_zero(status.available_build));
      // With build 7 staged and build 8 of the same version offered, the stage is older and may be
      // kept; with build 9 staged it is not, and goes before the download starts.
      older_staged = session->staged_app && session->staged_version && status.available_version &&
                     updater::is_newer_build(*status.available_version, build_or_zero(status.available_build),
                                             *session->staged_version, session->staged_build);
    }
    // A build staged before stays staged while a newer one downloads, so a
    // quit meanwhile still installs it, until the newer one is verified.
    const bool keep_staged = stale && downloads_now && older_staged;
    if (stale && !keep_staged) forget_stage();

    if (status.state == UpdateState::Available) {
      // A folder that refused the exchange earlier in this run settles the matter without asking
      // again. The session lock ends with this statement, so install_blocker runs without it.
      std::optional<UpdateError> blocker = session_.lock_ignoring_poison()->exchange_refused;
      if (!blocker) blocker = effects.install_blocker();
      if (blocker) {
        // A stage that cannot be installed here must not be left for on_exit to try.
        forget_stage();
        failure = std::move(*blocker);
      } else if (downloads_now) {
        effects.publish(with_state(status, UpdateState::Downloading));
        auto staged = stage_once(effects, status);
        if (staged) {
          // Replaces an older stage only now that the new bundle is there.
          remember_stage(status, std::move(*staged));
          status.state = UpdateState::Ready;
        } else {
          // After a failed download a kept older build stays staged, and on_exit can still install
          // it.
          if (!keep_staged) forget_stage();
          failure = std::move(staged.error());
        }
      }
    }
  }

  CheckOutcome outcome;
  if (!failure) {
    {
      auto session = session_.lock_ignoring_poison();
      if (is_offer_state(status.state)) {
        // The error held from an earlier install travels with an offer; once a check finds no
        // offer it is dropped.
        if (session->held_install_error) status.error_message = session->held_install_error;
      } else {
        session->held_install_error.reset();
      }
    }
    effects.publish(status);
    outcome.status = std::move(status);
  } else {
    bool staged_offer = false;
    {
      auto session = session_.lock_ignoring_poison();
      // Unlike same_offer, two absent versions do not match here: without a staged version the
      // state cannot fall back to Ready.
      staged_offer = session->staged_version && before.available_version &&
                     updater::same_version(*session->staged_version, *before.available_version) &&
                     session->staged_build == build_or_zero(before.available_build);
    }
    // If the offer known before is still staged, a failed check leaves it Ready to install, with
    // the failure only as its message; otherwise the state is Error.
    DesktopUpdateStatus failed = with_state(before, staged_offer ? UpdateState::Ready : UpdateState::Error);
    failed.error_message = failure->message();
    failed.last_checked_at = now;
    effects.publish(failed);
    outcome.status = std::move(failed);
    outcome.error = std::move(failure);
  }

  {
    auto last = last_check_.lock_ignoring_poison();
    *last = LastCheck{outcome.status, outcome.error, manual};
  }
  // Failed checks count too. A check that read the old number before waiting now sees a
  // difference, while one that starts later reads the new number and runs in full.
  check_generation_.fetch_add(1);
  return outcome;
}

CheckOutcome UpdateService::decide(UpdateEffects& effects, CheckTrigger trigger, bool quiet,
                                   CheckOutcome outcome) {
  // Asked before the session is locked, since no effect may run under that lock.
  const bool active = effects.app_active();
  auto session = session_.lock_ignoring_poison();
  // Returns before the session is changed, so an offer silenced here is not remembered as prompted
  // and a later check can still announce it.
  if (quiet) {
    outcome.decision = PromptDecision::NoPrompt;
    return outcome;
  }
  const Prompt prompt = decide_prompt(trigger, outcome.status, outcome.error, *session, active);
  outcome.decision = prompt.decision;
  outcome.alert = prompt.alert;
  // Cleared a second time, because another check may have deferred an alert while this one ran.
  if (trigger == CheckTrigger::Interactive) session->pending_alert.reset();
  // Only an update alert put before the person remembers the build it
  // offered; "up to date" and failure alerts leave that memory alone, so a
  // later periodic check stays silent about a build already offered.
  if (prompt.decision == PromptDecision::ShowNow || prompt.decision == PromptDecision::Defer) {
    if (is_install_problem_alert(prompt.alert)) {
      session->install_problem_shown = true;
    } else if (is_update_alert(prompt.alert) || prompt.decision == PromptDecision::Defer) {
      session->prompted_version = outcome.status.available_version;
      session->prompted_build = build_or_zero(outcome.status.available_build);
    }
    if (prompt.decision == PromptDecision::Defer) session->pending_alert = prompt.alert;
  }
  return outcome;
}

UpdateResult<RestartOutcome> UpdateService::restart_now(UpdateEffects& effects) {
  // Waits for a running check to end, so a stage it is still preparing is complete before this
  // reads it.
  auto check_guard = check_lock_.lock_ignoring_poison();
  std::optional<std::filesystem::path> staged;
  {
    auto session = session_.lock_ignoring_poison();
    session->held_install_error.reset();
    if (session->installed) return RestartOutcome{RestartOutcome::Kind::AlreadyInstalled, std::nullopt};
    // Copied out so that the swap can use the path after the session lock is gone.
    staged = session->staged_app;
  }

  if (!staged) {
    const DesktopUpdateStatus current = effects.current_status();
    if (!is_offer_state(current.state)) {
      // check() takes the check lock itself.
      {
        auto released = std::move(check_guard);
      }
      return RestartOutcome{RestartOutcome::Kind::Checked, check(effects, CheckTrigger::Interactive)};
    }
    effects.publish(with_state(current, UpdateState::Downloading));
    auto bundle = stage_once(effects, current);
    if (!bundle) {
      DesktopUpdateStatus failed = with_state(current, UpdateState::Error);
      failed.error_message = bundle.error().message();
      effects.publish(failed);
      return fail_update(std::move(bundle.error()));
    }
    // Passes a copy, because the path is moved into staged further down.
    remember_stage(current, *bundle);
    DesktopUpdateStatus ready = with_state(current, UpdateState::Ready);
    ready.error_message.reset();
    effects.publish(ready);
    staged = std::move(*bundle);
  }

  auto install_guard = install_lock_.lock_ignoring_poison();
  // Asked again under the install lock: on_exit does not take the check lock and may have swapped
  // the bundle since the first look.
  if (session_.lock_ignoring_poison()->installed) {
    return RestartOutcome{RestartOutcome::Kind::AlreadyInstalled, std::nullopt};
  }
  auto swapped = effects.swap(*staged);
  if (!swapped) {
    // Must come before the error is moved into the return value.
    learn_from_swap(swapped.error());
    return fail_update(std::move(swapped.error()));
  }
  session_.lock_ignoring_poison()->installed = true;
  return RestartOutcome{RestartOutcome::Kind::Relaunch, std::nullopt};
}

UpdateResult<std::filesystem::path> UpdateService::stage_once(UpdateEffects& effects,
                                                              const DesktopUpdateStatus& status) {
  // The signature is part of the match, so the same version and build signed anew gets a fresh
  // attempt.
  const auto same = [&status](const UpdateSession::RefusedOffer& refused) {
    return same_offer(refused.version, refused.build, status.available_version,
                      build_or_zero(status.available_build)) &&
           refused.signature == status.signature;
  };
  {
    auto session = session_.lock_ignoring_poison();
    // Answers with the remembered error and skips the stage effect, so nothing is downloaded.
    if (session->refused_offer && same(*session->refused_offer)) return fail_update(session->refused_offer->error);
  }
  auto staged = effects.stage(status);
  // Only a verdict on the archive's content is remembered; after other failures, such as a lack of
  // room, the next attempt may succeed.
  if (!staged && (staged.error().cause() == updater::UpdateCause::NotOffered ||
                  staged.error().cause() == updater::UpdateCause::Unreadable)) {
    session_.lock_ignoring_poison()->refused_offer = UpdateSession::RefusedOffer{
        status.available_version, build_or_zero(status.available_build), status.signature, staged.error()};
  }
  return staged;
}

// Replaced drops the stage so that on_exit does not try it again. NoExchange keeps the error,
// which run_locked then reports as the blocker of the next offer.
void UpdateService::learn_from_swap(const UpdateError& error) {
  if (error.cause() == updater::UpdateCause::Replaced) forget_stage();
  if (error.cause() == updater::UpdateCause::NoExchange) session_.lock_ignoring_poison()->exchange_refused = error;
}

void UpdateService::on_exit(UpdateEffects& effects) {
  if (!effects.packaged()) return;
  // The check lock is left alone on purpose: a check holds it throughout a download, and exit
  // would have to wait for that.
  auto install_guard = install_lock_.lock_ignoring_poison();
  std::filesystem::path staged;
  {
    auto session = session_.lock_ignoring_poison();
    // Read under the install lock, so a swap that restart_now has just finished is seen and not
    // repeated.
    if (!session->staged_app || session->installed) return;
    staged = *session->staged_app;
  }
  auto swapped = effects.swap(staged);
  if (swapped) {
    session_.lock_ignoring_poison()->installed = true;
    return;
  }
  learn_from_swap(swapped.error());
  if (swapped.error().cause() != updater::UpdateCause::Replaced) {
    effects.record_install_error(swapped.error().message());
  }
}

// Search and insertion share one lock, so of two threads starting the same alert just one gets
// true. That caller must call end_alert afterwards, or the kind stays blocked for the run.
bool UpdateService::begin_alert(Alert alert) {
  auto on_screen = alerts_on_screen_.lock_ignoring_poison();
  if (std::find(on_screen->begin(), on_screen->end(), alert) != on_screen->end()) return false;
  on_screen->push_back(alert);
  return true;
}

void UpdateService::end_alert(Alert alert) {
  auto on_screen = alerts_on_screen_.lock_ignoring_poison();
  std::erase(*on_screen, alert);
}

void UpdateService::hold_install_error(std::string sentence) {
  session_.lock_ignoring_poison()->held_install_error = std::move(sentence);
}

// Takes the place of any earlier stage; path, version and build change under one lock, so readers
// never see a mix of two stages.
void UpdateService::remember_stage(const DesktopUpdateStatus& status, std::filesystem::path bundle) {
  auto session = session_.lock_ignoring_poison();
  session->staged_app = std::move(bundle);
  session->staged_version = status.available_version;
  session->staged_build = status.available_version ? build_or_zero(status.available_build) : 0;
}

// staged_build keeps its old number, which does no harm because comparisons look at staged_version
// first. A deferred update alert goes too, as it would offer a build no longer held.
void UpdateService::forget_stage() {
  auto session = session_.lock_ignoring_poison();
  session->staged_app.reset();
  session->staged_version.reset();
  if (session->pending_alert && is_update_alert(*session->pending_alert)) session->pending_alert.reset();
}

std::optional<Alert> UpdateService::take_pending_alert() {
  auto session = session_.lock_ignoring_poison();
  // Read and cleared under one lock, so a deferred alert goes to a single caller.
  return std::exchange(session->pending_alert, std::nullopt);
}

void UpdateService::clear_pending_alert() { session_.lock_ignoring_poison()->pending_alert.reset(); }

UpdateSession UpdateService::session() { return *session_.lock_ignoring_poison(); }

std::optional<LastCheck> UpdateService::last_check() { return *last_check_.lock_ignoring_poison(); }

std::optional<std::filesystem::path> find_reusable_stage(const std::filesystem::path& staging_area,
                                                         std::string_view version, std::uint64_t build,
                                                         const BundleVerifier& verifier, files::FileSeam& seam) {
  // Without a folder for this version and build there is nothing to look for, and the caller
  // stages afresh.
  auto stage = updater::stage_dir_for(staging_area, version, build);
  if (!stage) return std::nullopt;
  // Later lookups and the removal go by name inside this opened folder.
  const auto area = seam.open_folder(staging_area);
  if (!area) return std::nullopt;
  const std::string name = stage->filename().string();
  // A link in the stage's place is no stage of ours.
  const auto folder = seam.open_folder_in(*area, name);
  if (!folder) return std::nullopt;
  const auto marker = seam.entry(*folder, updater::kVerifiedName);
  // A missing marker, or one that is not a regular file, means the stage was not finished; it is
  // left in place and not reused.
  if (!marker || !*marker || (*marker)->kind != files::Kind::Regular) return std::nullopt;
  auto bundle = updater::find_app_bundle_in_dir(*stage / updater::kExtractedName, seam);
  if (!bundle) return std::nullopt;
  // The marker alone is not enough: the bundle may have changed since it was written, so it is
  // verified again before each reuse.
  if (verifier(*bundle)) return bundle;
  (void)updater::remove_entry(seam, *area, name);
  return std::nullopt;
}

}  // namespace corvenly::update_service
