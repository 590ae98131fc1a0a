#include "engine/desktop_engine.hpp"

#include <utility>

#include "auth/session.hpp"
#include "common/phase_log.hpp"
#include "common/text.hpp"
#include "engine/locked.hpp"
#include "identity/identity.hpp"

namespace corvenly::engine {

DesktopEngine::DesktopEngine(db::LocalDatabase store_in, models::HardwareProfile hardware_in,
                             update_service::DesktopUpdateStatus status, bool use_keychain_in,
                             const EngineEnvironment& environment)
    : store(std::move(store_in)),
      hardware(std::move(hardware_in)),
      pending_pkce(std::nullopt),
      update_status(std::move(status)),
      use_keychain(use_keychain_in),
      random_(environment.random),
      clock_(environment.clock),
      keychain_(environment.keychain ? environment.keychain : &system_session_keychain()),
      url_opener_(environment.url_opener ? environment.url_opener : &auth::system_url_opener()),
      files_(environment.files) {}

Result<std::unique_ptr<DesktopEngine>> DesktopEngine::assemble(db::LocalDatabase store,
                                                               bool read_preferences,
                                                               bool use_keychain,
                                                               EngineEnvironment environment) {
  models::HardwareProfile hardware =
      environment.hardware ? std::move(*environment.hardware) : models::detect_host_hardware();
  phase_log::mark("hardware-profile");
  update_service::DesktopUpdatePreferences preferences;  // stable, auto-download on
  if (read_preferences) {
    // An unreadable choice must not keep the application from starting.
    if (auto stored = load_update_preferences(store)) preferences = std::move(*stored);
  }
  auto status = update_service::DesktopUpdateStatus::idle(
      std::string(identity::APP_VERSION), identity::build_number(), preferences.auto_download);
  if (read_preferences) status.preferences = preferences;
  if (environment.random == nullptr) environment.random = &crypto::SystemRandom::instance();
  if (environment.clock == nullptr) environment.clock = &SystemClock::instance();
  if (environment.files == nullptr) environment.files = &vault::RealFileSystem::instance();
  return std::unique_ptr<DesktopEngine>(new DesktopEngine(
      std::move(store), std::move(hardware), std::move(status), use_keychain, environment));
}

Result<std::unique_ptr<DesktopEngine>> DesktopEngine::new_file(const std::filesystem::path& path,
                                                               EngineEnvironment environment) {
  auto store = CORVENLY_TRY(db::LocalDatabase::open_file(path));
  phase_log::mark("store-open");
  auto engine = CORVENLY_TRY(assemble(std::move(store), /*read_preferences=*/true,
                                      /*use_keychain=*/true, std::move(environment)));
  engine->resume_unfinished_sign_out();
  return engine;
}

Result<std::unique_ptr<DesktopEngine>> DesktopEngine::new_in_memory(EngineEnvironment environment) {
  auto store = CORVENLY_TRY(db::LocalDatabase::open_in_memory());
  return assemble(std::move(store), /*read_preferences=*/false, /*use_keychain=*/false,
                  std::move(environment));
}

void DesktopEngine::release_cache_memory() {
  auto guard = store.lock();
  if (guard) (*guard)->connection().release_cache_memory();
}

void DesktopEngine::checkpoint_store() {
  // Best effort: a reader that holds the log back leaves it for next time.
  if (auto guard = store.lock()) (void)(*guard)->checkpoint();
}

std::string DesktopEngine::resolve_effective_user_id(const std::optional<std::string>& requested) {
  if (requested) {
    const std::string_view trimmed = text::trim(*requested);
    if (!trimmed.empty() && trimmed != db::kLocalUser) return std::string(trimmed);
  }
  std::optional<std::string> stored;
  {
    auto guard = store.lock();
    if (!guard) return db::kLocalUser;
    if (auto setting = (*guard)->get_setting(kAuthSessionKey)) stored = std::move(*setting);
  }
  if (!stored) return db::kLocalUser;
  auto session = auth::session_from_json(*stored);
  if (!session || text::is_blank(session->user_id)) return db::kLocalUser;
  return std::move(session->user_id);
}

Result<DesktopRuntimeStatus> DesktopEngine::get_status(std::string_view user_id) {
  return with_lock(store, [&](db::LocalDatabase& db) -> Result<DesktopRuntimeStatus> {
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
