#include "engine/desktop_engine.hpp"

#include <malloc.h>

#include <exception>
#include <future>
#include <utility>

#include "auth/session.hpp"
#include "common/phase_log.hpp"
#include "common/text.hpp"
#include "engine/locked.hpp"
#include "identity/identity.hpp"

namespace corvenly::engine {

DesktopEngine::DesktopEngine(db::LocalDatabase store_in, models::HardwareProfile hardware_in,
                             update_service::DesktopUpdateStatus status, bool use_keychain_in,
                             const EngineEnvironment& environment, const std::filesystem::path* store_file,
                             bool store_open)
    : store(std::move(store_in)),
      hardware(std::move(hardware_in)),
      pending_pkce(std::nullopt),
      update_status(std::move(status)),
      use_keychain(use_keychain_in),
      sign_out_mark_(store_file ? SignOutMark(*store_file, environment.web_view,
                                              environment.mark_files ? *environment.mark_files
                                                                     : files::SystemFileSeam::instance())
                                : SignOutMark()),
      store_file_(store_file ? *store_file : std::filesystem::path()),
      web_view_(environment.web_view),
      mark_files_(environment.mark_files ? environment.mark_files : &files::SystemFileSeam::instance()),
      random_(environment.random),
      clock_(environment.clock),
      keychain_(environment.keychain ? environment.keychain : &system_session_keychain()),
      url_opener_(environment.url_opener ? environment.url_opener : &auth::system_url_opener()),
      files_(environment.files),
      store_files_(environment.mark_files),
      folder_stall_(environment.folder_stall),
      folder_step_bound_(environment.folder_step_bound),
      markdown_workers_(*files_),
      watched_workers_(std::make_shared<files::FolderWorkers>(files::SystemFileSeam::instance())) {
  if (store_open) opened_.count_down();
}

DesktopEngine::~DesktopEngine() { stop_opening(); }

namespace {

// The host profile, detected unless given, and the real seams where none
// were given.
models::HardwareProfile settle_environment(EngineEnvironment& environment) {
  models::HardwareProfile hardware =
      environment.hardware ? std::move(*environment.hardware) : models::detect_host_hardware();
  phase_log::mark("hardware-profile");
  if (environment.random == nullptr) environment.random = &crypto::SystemRandom::instance();
  if (environment.clock == nullptr) environment.clock = &SystemClock::instance();
  if (environment.files == nullptr) environment.files = &files::SystemFileSeam::instance();
  if (environment.mark_files == nullptr) environment.mark_files = &files::SystemFileSeam::instance();
  return hardware;
}

// What the person is told of a store file just opened.
StoreOpening opening_of(const db::LocalDatabase& store) {
  StoreOpening opening;
  opening.rebuild = store.rebuild();
  if (store.set_aside()) {
    opening.set_aside = store.set_aside()->file;
    opening.rows_unread = store.set_aside()->taken.rows == 0 && store.set_aside()->taken.unreadable > 0;
    opening.link_target = store.set_aside()->link_target;
    opening.intake_records_lost = store.set_aside()->taken.intake_lost;
  }
  // A read-only file opens with the log's index in memory too.
  if (store.damage_kept()) {
    opening.fault = db::StoreFault::Damaged;
    opening.kept = *store.damage_kept();
  } else if (store.read_only()) {
    opening.fault = db::StoreFault::ReadOnly;
  } else if (store.log_index_in_memory()) {
    opening.fault = db::StoreFault::Full;
  }
  return opening;
}

update_service::DesktopUpdateStatus initial_status(const update_service::DesktopUpdatePreferences& preferences,
                                                   bool stored) {
  auto status = update_service::DesktopUpdateStatus::idle(std::string(identity::APP_VERSION),
                                                         identity::build_number(), preferences.auto_download);
  if (stored) status.preferences = preferences;
  return status;
}

}  // namespace

Result<std::unique_ptr<DesktopEngine>> DesktopEngine::assemble(db::LocalDatabase store,
                                                               bool read_preferences,
                                                               bool use_keychain,
                                                               EngineEnvironment environment,
                                                               const std::filesystem::path* store_file) {
  models::HardwareProfile hardware = settle_environment(environment);
  update_service::DesktopUpdatePreferences preferences;  // stable, auto-download on
  if (read_preferences) {
    // An unreadable choice must not keep the application from starting.
    if (auto stored = load_update_preferences(store)) preferences = std::move(*stored);
  }
  return std::unique_ptr<DesktopEngine>(new DesktopEngine(std::move(store), std::move(hardware),
                                                          initial_status(preferences, read_preferences),
                                                          use_keychain, environment, store_file));
}

Result<std::unique_ptr<DesktopEngine>> DesktopEngine::new_file(const std::filesystem::path& path,
                                                               EngineEnvironment environment) {
  const Clock& clock = environment.clock != nullptr ? *environment.clock : SystemClock::instance();
  db::OpenOptions options;
  options.files = environment.mark_files;
  auto store = CORVENLY_TRY(db::LocalDatabase::open_at_start(path, options, clock.now_iso()));
  phase_log::mark("store-open");
  StoreOpening opening = opening_of(store);
  auto engine = CORVENLY_TRY(assemble(std::move(store), /*read_preferences=*/true,
                                      /*use_keychain=*/true, std::move(environment), &path));
  *engine->store_state_.lock_ignoring_poison() = std::move(opening);
  // Nobody else has the engine yet: the rows go before anyone can read them.
  if (engine->sign_out_mark_.due(SignOutStep::Rows)) {
    auto held = engine->store.lock_ignoring_poison();
    engine->clear_rows_at_start(*held);
  }
  engine->tidy_after_opening(engine->resume_unfinished_sign_out());
  return engine;
}

Result<std::unique_ptr<DesktopEngine>> DesktopEngine::new_in_memory(EngineEnvironment environment) {
  auto store = CORVENLY_TRY(db::LocalDatabase::open_in_memory());
  return assemble(std::move(store), /*read_preferences=*/false, /*use_keychain=*/false,
                  std::move(environment), nullptr);
}

std::unique_ptr<DesktopEngine> DesktopEngine::open_in_background(
    const std::filesystem::path& path, std::function<void(const StoreOpening&)> opened,
    EngineEnvironment environment, std::function<void(std::uint64_t)> rebuild_progress) {
  models::HardwareProfile hardware = settle_environment(environment);
  std::unique_ptr<DesktopEngine> engine(new DesktopEngine(db::LocalDatabase::unopened(), std::move(hardware),
                                                          initial_status({}, false), /*use_keychain=*/true,
                                                          environment, &path, /*store_open=*/false));
  // The opening thread holds the store lock before anyone else can see the
  // engine, so every caller that needs the store queues behind it.
  std::latch holding(1);
  std::promise<void> finished;
  engine->opener_finished_ = finished.get_future();
  engine->opener_ = std::thread([self = engine.get(), &holding, path, opened = std::move(opened),
                                 progress = std::move(rebuild_progress), finished = std::move(finished)]() mutable {
    {
      auto guard = self->store.lock_ignoring_poison();
      holding.count_down();
      self->finish_opening(std::move(guard), path, opened, progress);
    }
    finished.set_value();
  });
  holding.wait();
  return engine;
}

void DesktopEngine::finish_opening(Poisonable<db::LocalDatabase>::Guard store_guard,
                                   const std::filesystem::path& path,
                                   const std::function<void(const StoreOpening&)>& opened,
                                   const std::function<void(std::uint64_t)>& rebuild_progress) {
  StoreOpening outcome;
  update_service::DesktopUpdatePreferences preferences;
  bool file = false;
  bool delete_keychain_item = false;
  {
    auto held = std::move(store_guard);
    try {
      db::OpenOptions options;
      options.stop = &stop_opening_;
      options.progress = rebuild_progress;
      options.files = store_files_;
      auto opened_file = db::LocalDatabase::open_at_start(path, options, clock_->now_iso());
      phase_log::mark("store-open");
      if (opened_file) {
        file = true;
        outcome = opening_of(*opened_file);
        // A rebuild leaves this thread's allocator arena holding what its
        // copy used (hundreds of megabytes for a large Library).
        if (outcome.rebuild.kind == db::Rebuild::Done) ::malloc_trim(0);
        if (auto stored = load_update_preferences(*opened_file)) preferences = std::move(*stored);
        *held = std::move(*opened_file);
        // A sign-out cut short: its rows go before the store is handed to
        // anyone (calls already waiting for it would read them).
        if (sign_out_mark_.due(SignOutStep::Rows)) {
          *store_state_.lock_ignoring_poison() = outcome;
          clear_rows_at_start(*held);
          outcome = *store_state_.lock_ignoring_poison();
        }
      } else if (stop_opening_.load()) {
        outcome.kind = StoreOpening::Kind::Stopped;
      } else if (auto memory = db::LocalDatabase::open_in_memory()) {
        outcome.kind = StoreOpening::Kind::InMemory;
        outcome.error = std::move(opened_file).error();
        *held = std::move(*memory);
        use_keychain = false;
        // The mark is the file's, and waits for a start on it. The item goes
        // whichever store opened (the person asked to sign out), once the
        // store is handed out: nothing of this run reads the keychain.
        delete_keychain_item = sign_out_mark_.due(SignOutStep::Keychain);
        sign_out_mark_.detach_from_file();
      } else {
        outcome.kind = StoreOpening::Kind::Failed;
        outcome.error = std::move(memory).error();
      }
    } catch (const std::exception& e) {
      outcome = {StoreOpening::Kind::Failed, {}, e.what()};
    }
    const bool usable = outcome.kind == StoreOpening::Kind::File || outcome.kind == StoreOpening::Kind::InMemory;
    if (!usable) held.poison();
    // Under the store lock: whoever meets the store after this sees them.
    tell_store_ = opened;
    *store_state_.lock_ignoring_poison() = outcome;
  }
  // The store lock is released: the update status is never held with it.
  if (auto status = update_status.lock()) **status = initial_status(preferences, file);
  // The rows are gone and nobody reads as signed in (the mark): the rest,
  // the keychain's delete first, comes after others have had the store, so
  // a keyring that does not answer never holds the store back.
  tell_store_state(/*initial=*/true);
  opened_.count_down();
  if (delete_keychain_item) (void)auth::delete_session_from_macos_keychain(*keychain_);
  if (outcome.kind == StoreOpening::Kind::File) tidy_after_opening(resume_unfinished_sign_out());
}

void DesktopEngine::clear_rows_at_start(db::LocalDatabase& db) {
  db.connection().forget_failure();
  auto cleared = clear_signed_out_rows(db);
  // Damage met: the file is set aside, and the fresh store in its place,
  // which holds nothing of the person, is cleared instead.
  if (!cleared && note_store_outcome(db, cleared.error()).set_aside) cleared = clear_signed_out_rows(db);
  if (cleared) sign_out_mark_.done(SignOutStep::Rows, sign_out_epoch());
}

bool DesktopEngine::stop_opening(std::optional<std::chrono::milliseconds> bound) {
  stop_opening_.store(true);
  if (opener_.get_id() == std::this_thread::get_id()) return false;
  if (!opener_.joinable()) return true;
  if (bound && opener_finished_.wait_for(*bound) != std::future_status::ready) return false;
  opener_.join();
  return true;
}

void DesktopEngine::release_cache_memory() {
  auto guard = store.lock();
  if (guard) (*guard)->connection().release_cache_memory();
}

void DesktopEngine::checkpoint_store() {
  // A store still being opened has written nothing to fold back, and
  // waiting for it would hold the way out up for a rebuild's time.
  if (!store_open_now()) return;
  // What a Markdown write given up wrote once it ended is recorded first
  // (its copies are tracked, or left behind, for the next start), unless
  // the folder work is under way: the way out does not wait for it.
  if (auto work = vault_lock.try_lock()) settle_late_folder_work();
  // Best effort: a reader that holds the log back leaves it for next time.
  (void)with_store([](db::LocalDatabase& db) { return db.checkpoint(); });
  sign_out_mark_.keep_waiting();
}

std::string DesktopEngine::resolve_effective_user_id(const std::optional<std::string>& requested) {
  if (requested) {
    const std::string_view trimmed = text::trim(*requested);
    if (!trimmed.empty() && trimmed != db::kLocalUser) return std::string(trimmed);
  }
  if (session_withheld()) return db::kLocalUser;
  const std::optional<std::string> stored =
      read_beside_steps([](db::LocalDatabase& db) { return db.get_setting(kAuthSessionKey); }).value_or(std::nullopt);
  if (!stored) return db::kLocalUser;
  auto session = auth::session_from_json(*stored);
  if (!session || text::is_blank(session->user_id)) return db::kLocalUser;
  return std::move(session->user_id);
}

Result<DesktopRuntimeStatus> DesktopEngine::get_status(std::string_view user_id,
                                                       std::optional<SessionGeneration> sent_under) {
  return with_store([&](db::LocalDatabase& db) -> Result<DesktopRuntimeStatus> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    DesktopRuntimeStatus status;
    status.vault = CORVENLY_TRY(load_vault_config(db));
    status.model_packs = CORVENLY_TRY(load_model_packs(db, hardware));
    status.sync_cursor = CORVENLY_TRY(db.get_change_cursor(user_id));
    status.pending_outbox_count = CORVENLY_TRY(db.list_pending_outbox(user_id)).size();
    status.local_item_count = CORVENLY_TRY(db.count_library_items(user_id));
    status.intake = db.intake_status();
    status.version = std::string(identity::APP_VERSION);
    status.build_number = identity::build_number();
    status.product_name = kProductName;
    status.environment = kEnvironment;
    status.hardware = hardware;
    return status;
  });
}

Result<update_service::DesktopUpdatePreferences> DesktopEngine::load_update_preferences(
    db::LocalDatabase& store) {
  const auto stored = CORVENLY_TRY(store.get_setting(kUpdatePreferencesKey));
  if (!stored) return update_service::DesktopUpdatePreferences{};
  return update_service::parse_update_preferences(*stored);
}

Result<std::vector<models::ModelPackInfo>> DesktopEngine::load_model_packs(
    db::LocalDatabase& store, const models::HardwareProfile& hardware) {
  const auto stored = CORVENLY_TRY(store.get_setting(kModelPacksKey));
  if (!stored) return models::default_model_packs(hardware);
  return models::parse_model_packs(*stored);
}

Result<VaultConfig> DesktopEngine::load_vault_config(db::LocalDatabase& store) {
  const auto stored = CORVENLY_TRY(store.get_setting(kVaultConfigKey));
  if (!stored) return VaultConfig{};
  return VaultConfig::parse(*stored);
}

}  // namespace corvenly::engine
