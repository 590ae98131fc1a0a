#pragma once
// UpdateService: the state machine of self-update. It decides when a check
// really asks the server and when a waiting check takes over the result of
// the one that just finished, moves the status through its states, stages
// an offer when it may, remembers what is staged and what was already put
// before the person, decides whether an alert shows now, waits for focus or
// does not show, and installs on restart or at exit. Every effect goes
// through UpdateEffects.
//
// One value per process, shared by any number of threads. Locks, in this
// order: check lock (checks and restart_now run one at a time), install lock
// (swaps run one at a time), session. The last-check record and the session
// are held only briefly, never around an effect and never one inside the
// other; the on-screen list is taken with no other lock held. A lock left
// poisoned by a failing holder is used anyway.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_seam.hpp"
#include "common/poisonable.hpp"
#include "common/result.hpp"
#include "update_service/status.hpp"
#include "updater/release_check.hpp"
#include "updater/update_error.hpp"

namespace corvenly::update_service {

using updater::ReleaseResponse;
using updater::UpdateError;
using updater::UpdateErrorKind;
using updater::UpdateResult;

// Scheduled: the periodic thread. Interactive: the person asked (the menus,
// the check command with "interactive" true). Requested: the check command
// without it. Interactive and Requested checks are manual.
enum class CheckTrigger : std::uint8_t { Scheduled = 0, Interactive = 1, Requested = 2 };

enum class PromptDecision : std::uint8_t { ShowNow = 0, Defer = 1, NoPrompt = 2 };

enum class Alert : std::uint8_t {
  UpdateReady = 0,
  RequiredUpdateReady = 1,
  UpdateAvailable = 2,
  UpToDate = 3,
  CheckFailed = 4,
  SignatureRejected = 5,
  InstallFailed = 6,
  MoveToApplicationsAlert = 7,
  CannotReplaceItself = 8,
  NotEnoughSpace = 9,
  CannotSwapHere = 10,
  OtherProcessor = 11,
  NotTheOfferedVersion = 12,
  UnreadableUpdate = 13,
  AppReplaced = 14,
  UpdateNotRead = 15,
};

// The alert of a failure. By its cause first: NoRoom -> NotEnoughSpace,
// NoExchange -> CannotSwapHere, Processor -> OtherProcessor, NotOffered ->
// NotTheOfferedVersion, Unreadable -> UnreadableUpdate, Replaced ->
// AppReplaced, ReadFailed -> UpdateNotRead. Else by its
// variant: Unreachable -> CheckFailed, Verification -> SignatureRejected,
// Install -> InstallFailed, MoveToApplications -> MoveToApplicationsAlert,
// NotWritable -> CannotReplaceItself.
Alert alert_for(const UpdateError& error);

// UpdateReady, RequiredUpdateReady and UpdateAvailable.
bool is_update_alert(Alert alert);

// The alerts of a place the app cannot replace itself in: shown once a run,
// and their first button opens the download page where it offers one.
bool is_install_problem_alert(Alert alert);

struct LastCheck {
  DesktopUpdateStatus status;
  std::optional<UpdateError> error;
  bool manual = false;  // the trigger was not Scheduled
};

// What this run remembers.
struct UpdateSession {
  std::optional<std::filesystem::path> staged_app;
  std::optional<std::string> staged_version;
  std::uint64_t staged_build = 0;
  std::optional<std::string> prompted_version;
  std::uint64_t prompted_build = 0;
  std::optional<std::string> held_install_error;
  bool installed = false;
  bool install_problem_shown = false;
  std::optional<Alert> pending_alert;  // deferred until a window gains focus
  // An offer whose archive was refused for what it holds (not the release
  // it claims to be, or unreadable): the same offer again is refused with
  // that error, never downloaded again. Matched by version, build and
  // signature. A read that failed (ReadFailed) judged nothing and is not
  // kept.
  struct RefusedOffer {
    std::optional<std::string> version;
    std::uint64_t build = 0;
    std::optional<std::string> signature;
    UpdateError error;
  };
  std::optional<RefusedOffer> refused_offer;
  // The app's own folder could not be exchanged (NoExchange at an install):
  // every later check of this run says so before any download.
  std::optional<UpdateError> exchange_refused;
};

struct Prompt {
  PromptDecision decision = PromptDecision::NoPrompt;
  Alert alert = Alert::UpToDate;  // meaningful with ShowNow or Defer only
};

struct CheckOutcome {
  DesktopUpdateStatus status;
  std::optional<UpdateError> error;
  PromptDecision decision = PromptDecision::NoPrompt;
  Alert alert = Alert::UpToDate;  // meaningful with ShowNow or Defer only
};

struct RestartOutcome {
  enum class Kind : std::uint8_t {
    Relaunch,          // the staged build was swapped in now
    AlreadyInstalled,  // it had been swapped in before
    Checked,           // nothing staged or offered: an Interactive check ran
  };
  Kind kind = Kind::AlreadyInstalled;
  std::optional<CheckOutcome> checked;  // Checked only
};

// Everything the service does outside itself. Called from whichever thread
// runs the service operation.
class UpdateEffects {
 public:
  virtual ~UpdateEffects() = default;
  // The live status; never fails.
  virtual DesktopUpdateStatus current_status() = 0;
  // Makes the status the live one and tells the page.
  virtual void publish(const DesktopUpdateStatus& status) = 0;
  // "YYYY-MM-DDTHH:MM:SSZ".
  virtual std::string now_iso() = 0;
  // The release check; nullopt: no release.
  virtual UpdateResult<std::optional<ReleaseResponse>> fetch(bool manual) = 0;
  // The manifest evaluation with the person's preferences.
  virtual UpdateResult<DesktopUpdateStatus> evaluate(std::string_view body, bool upgrade_required) = 0;
  // A verified bundle for the status's available version and build.
  virtual UpdateResult<std::filesystem::path> stage(const DesktopUpdateStatus& status) = 0;
  // The application runs from an application bundle.
  virtual bool packaged() = 0;
  // The main window has the focus.
  virtual bool app_active() = 0;
  // MoveToApplications, NotWritable or Install when installing here cannot work.
  virtual std::optional<UpdateError> install_blocker() = 0;
  // The staged bundle replaces the running one.
  virtual UpdateResult<void> swap(const std::filesystem::path& staged) = 0;
  // Keeps the sentence until the next start.
  virtual void record_install_error(std::string_view sentence) = 0;
};

class UpdateService {
 public:
  // Locks free, no last check, counters 0, an empty session, no alert on screen.
  UpdateService() = default;
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // One check (or the takeover of the one that just finished) and its prompt
  // decision. Never fails: failures are inside the outcome. Holds the check
  // lock across every effect but app_active.
  CheckOutcome check(UpdateEffects& effects, CheckTrigger trigger);

  // Stages the offer when nothing is staged, then swaps under the install
  // lock; with nothing staged or offered, an Interactive check instead.
  // Errors are the stage or swap error. A swap refused because the app's
  // path holds another bundle (cause Replaced) drops the stage.
  UpdateResult<RestartOutcome> restart_now(UpdateEffects& effects);

  // At exit: swaps a staged build that is not installed yet, when packaged.
  // Takes only the install lock; a failure is recorded, not shown, except
  // that of an app's path holding another bundle (Replaced): the stage is
  // dropped and nothing is recorded, as nothing failed for the person.
  void on_exit(UpdateEffects& effects);

  // True when the kind was not on screen and now is.
  bool begin_alert(Alert alert);
  void end_alert(Alert alert);

  // Replaces the held install error (the driver's call at start).
  void hold_install_error(std::string sentence);
  void remember_stage(const DesktopUpdateStatus& status, std::filesystem::path bundle);
  // Forgets the stage; a deferred update alert goes too, other deferred kinds stay.
  void forget_stage();

  // Takes the deferred alert, leaving none.
  std::optional<Alert> take_pending_alert();
  void clear_pending_alert();

  // Interactive checks between their start and their return.
  std::uint64_t manual_checks_in_flight() const { return manual_checks_in_flight_.load(); }
  // Checks that ran to their end and recorded a result; only grows.
  std::uint64_t check_generation() const { return check_generation_.load(); }
  // Checks that have read the generation and wait for the check lock.
  std::uint64_t checks_waiting() const { return checks_waiting_.load(); }

  // Copies, for the driver and for tests.
  UpdateSession session();
  std::optional<LastCheck> last_check();

 private:
  WorkLock check_lock_;
  WorkLock install_lock_;
  Poisonable<std::optional<LastCheck>> last_check_;
  std::atomic<std::uint64_t> manual_checks_in_flight_{0};
  std::atomic<std::uint64_t> check_generation_{0};
  std::atomic<std::uint64_t> checks_waiting_{0};
  Poisonable<UpdateSession> session_;
  Poisonable<std::vector<Alert>> alerts_on_screen_;

  // Steps 4 to 11 of a check that runs in full; the check lock is held.
  CheckOutcome run_locked(UpdateEffects& effects, CheckTrigger trigger);
  // The stage effect, unless this offer was refused before; a refusal for
  // what the archive holds is remembered.
  UpdateResult<std::filesystem::path> stage_once(UpdateEffects& effects, const DesktopUpdateStatus& status);
  // What a failed swap teaches: the stage goes for Replaced, the folder is
  // remembered for NoExchange.
  void learn_from_swap(const UpdateError& error);
  // The decision after the check lock is released.
  CheckOutcome decide(UpdateEffects& effects, CheckTrigger trigger, bool quiet, CheckOutcome outcome);
};

// Pure. Requested never prompts; an error goes before the state. See the
// tables in the implementation.
Prompt decide_prompt(CheckTrigger trigger, const DesktopUpdateStatus& status,
                     const std::optional<UpdateError>& error, const UpdateSession& session, bool active);

// A verified stage from an earlier run or check: the bundle in "extracted"
// of the build's stage folder (a real folder, not a link), when that folder
// holds the regular file "verified" and the bundle passes `verifier`. A bundle that fails it has its whole stage folder
// removed (errors ignored), so the caller stages afresh. Never fails.
using BundleVerifier = std::function<Result<void>(const std::filesystem::path& bundle)>;
std::optional<std::filesystem::path> find_reusable_stage(
    const std::filesystem::path& staging_area, std::string_view version, std::uint64_t build,
    const BundleVerifier& verifier, files::FileSeam& seam = files::SystemFileSeam::instance());

}  // namespace corvenly::update_service
