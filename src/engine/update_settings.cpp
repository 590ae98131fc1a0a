// The update status in memory and the update, model-pack and installation
// settings. The update-status lock is only ever taken with the store lock
// released.
#include <array>
#include <cstdint>

#include "common/crypto.hpp"
#include "common/text.hpp"
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"

namespace corvenly::engine {
namespace {

// The text of a setting that holds one JSON string; none otherwise.
std::optional<std::string> json_string_value(std::string_view stored) {
  // Stored text must be a whole JSON document that is one string: "abc" with its quotes gives abc,
  // while bare abc, 12 or null gives none. Callers treat none like an absent setting.
  auto value = json::parse(stored);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::string json_string(std::string_view text) { return json::dump(json::Json(std::string(text))); }

}  // namespace

Result<update_service::DesktopUpdateStatus> DesktopEngine::get_update_status() {
  wait_until_open();  // the status carries the stored preferences
  // The caller gets a copy made under the lock, so changing it alters nothing here until it goes
  // back through set_update_status.
  return with_lock(update_status,
                   [](update_service::DesktopUpdateStatus& held)
                       -> Result<update_service::DesktopUpdateStatus> { return held; });
}

Result<update_service::DesktopUpdateStatus> DesktopEngine::set_update_status(
    const update_service::DesktopUpdateStatus& status) {
  wait_until_open();
  return with_lock(update_status,
                   [&](update_service::DesktopUpdateStatus& held)
                       -> Result<update_service::DesktopUpdateStatus> {
                     // The whole status is replaced, preferences included, and nothing is written
                     // to the store. A caller that means to change a few fields starts from
                     // get_update_status, as restore_update_install_error does.
                     held = status;
                     return held;
                   });
}

Result<update_service::DesktopUpdatePreferences> DesktopEngine::get_update_preferences() {
  return with_store([](db::LocalDatabase& db) { return load_update_preferences(db); });
}

Result<update_service::DesktopUpdatePreferences> DesktopEngine::set_update_preferences(
    const update_service::DesktopUpdatePreferences& preferences) {
  wait_until_open();
  // The store comes first: a failed write returns here with the status in memory unchanged. The
  // store lock is released again before the status lock is taken below.
  CORVENLY_TRY_VOID(with_store([&](db::LocalDatabase& db) {
    return db.set_setting(kUpdatePreferencesKey, json::dump(update_service::to_json(preferences)));
  }));
  // A poisoned status keeps its old preferences; the stored ones count from
  // the next run.
  if (auto held = update_status.lock()) {
    (*held)->auto_download = preferences.auto_download;
    (*held)->preferences = preferences;
  }
  return preferences;
}

Result<void> DesktopEngine::record_update_install_error(std::string_view message) {
  // Encoded as a JSON string because restore_update_install_error drops a value that does not
  // parse as one.
  const std::string encoded = json_string(message);
  return with_store([&](db::LocalDatabase& db) {
    return db.set_setting(kUpdateInstallErrorKey, encoded);
  });
}

std::optional<std::string> DesktopEngine::restore_update_install_error() {
  // Read and removed in one hold of the store, so a message is normally restored once. A failed
  // removal is ignored: the message still counts now and can come back at a later call.
  const auto stored = with_store([](db::LocalDatabase& db) -> Result<std::optional<std::string>> {
    auto value = CORVENLY_TRY(db.get_setting(kUpdateInstallErrorKey));
    // Removed before it is read, so a value that does not read goes too.
    if (value) (void)db.remove_setting(kUpdateInstallErrorKey);
    return value;
  });
  if (!stored || !*stored) return std::nullopt;
  const std::optional<std::string> message = json_string_value(**stored);
  if (!message) return std::nullopt;
  // Only the state and the message change; the other fields keep what the status in memory holds.
  auto status = get_update_status();
  if (!status) return std::nullopt;
  status->state = update_service::UpdateState::Error;
  status->error_message = message;
  (void)set_update_status(*status);
  // Returned even when the status could not be set.
  return message;
}

Result<std::vector<models::ModelPackInfo>> DesktopEngine::set_model_pack_state(
    std::string_view pack_id, bool enabled, bool installed) {
  return with_store([&](db::LocalDatabase& db) -> Result<std::vector<models::ModelPackInfo>> {
    // Load, change and save share one hold of the store, so no other store call can change the
    // list in between.
    auto packs = CORVENLY_TRY(load_model_packs(db, hardware));
    for (auto& pack : packs) {
      // An id that matches no pack changes nothing, yet the list is still saved and returned.
      if (pack.id == pack_id) {
        pack.enabled = enabled;
        pack.installed = installed;
      }
    }
    CORVENLY_TRY_VOID(db.set_setting(kModelPacksKey, json::dump(models::to_json(packs))));
    return packs;
  });
}

Result<models::TaskRoutingDecision> DesktopEngine::route_workload(
    const models::LocalTaskRequest& request) {
  return with_store([&](db::LocalDatabase& db) -> Result<models::TaskRoutingDecision> {
    const auto packs = CORVENLY_TRY(load_model_packs(db, hardware));
    // Stays false when the list has no such pack, or when it is enabled but not installed, or the
    // reverse.
    bool sensemaker_active = false;
    for (const auto& pack : packs) {
      if (pack.id == "deep_sensemaker" && pack.enabled && pack.installed) sensemaker_active = true;
    }
    return models::route_task(request, hardware, sensemaker_active);
  });
}

Result<std::string> DesktopEngine::installation_hash() {
  return with_store([&](db::LocalDatabase& db) -> Result<std::string> {
    // A store error ends the call here, so a failed read never replaces an existing id.
    const auto stored = CORVENLY_TRY(db.get_setting(kInstallationIdKey));
    std::optional<std::string> id;
    if (stored) id = json_string_value(*stored);
    // An absent, unreadable or blank id is replaced by 32 random bytes written as 64 hex digits.
    if (!id || text::is_blank(*id)) {
      std::array<std::uint8_t, 32> bytes{};
      CORVENLY_TRY_VOID(random().fill(bytes));
      id = crypto::to_hex(bytes);
      // Saved before the hash is given out: if the save fails the caller gets the error, not a
      // hash that the next call would not repeat.
      CORVENLY_TRY_VOID(db.set_setting(kInstallationIdKey, json_string(*id)));
    }
    // The hash is taken over the id's text, not its raw bytes, and the id itself is not returned.
    return crypto::sha256_hex(*id);
  });
}

}  // namespace corvenly::engine
