#pragma once
// The one list of the 29 desktop commands, in registration order, and the
// exact-name matcher.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvenly::shell_commands {

enum class CommandId : unsigned char {
  GetStatus,
  AuthGetSession,
  AuthSetSession,
  AuthClearSession,
  AuthStartPkce,
  AuthVerifyDeepLink,
  GetUpdateStatus,
  CheckForUpdates,
  InstallAndRelaunchUpdate,
  SetUpdatePreferences,
  SetVaultConfig,
  InstallationHash,
  ListLocalItemIds,
  PickFolder,
  SetModelPackState,
  RouteLocalTask,
  ApplyChangesAndHydrate,
  ListLibraryItems,
  GetLibraryItem,
  SearchLibraryItems,
  VaultWrite,
  VaultRemove,
  VaultTrackedItemIds,
  ListKeptItemIds,
  GetMirrorFingerprints,
  IntakePass,
  GetAllApiCache,
  PutApiCache,
  DeleteApiCachePrefix,
};

inline constexpr std::size_t kCommandCount = 29;

// What a command receives besides its arguments: the engine, or the
// application handle (the four that hand work to the blocking pool).
enum class Takes : unsigned char { Engine, App };

struct CommandInfo {
  CommandId id;
  std::string_view name;
  Takes takes;
};

// Registration order; the row of a command is its CommandId.
inline constexpr std::array<CommandInfo, kCommandCount> kCommands = {{
    {CommandId::GetStatus, "desktop_get_status", Takes::Engine},
    {CommandId::AuthGetSession, "desktop_auth_get_session", Takes::Engine},
    {CommandId::AuthSetSession, "desktop_auth_set_session", Takes::Engine},
    {CommandId::AuthClearSession, "desktop_auth_clear_session", Takes::Engine},
    {CommandId::AuthStartPkce, "desktop_auth_start_pkce", Takes::Engine},
    {CommandId::AuthVerifyDeepLink, "desktop_auth_verify_deep_link", Takes::Engine},
    {CommandId::GetUpdateStatus, "desktop_get_update_status", Takes::Engine},
    {CommandId::CheckForUpdates, "desktop_check_for_updates", Takes::App},
    {CommandId::InstallAndRelaunchUpdate, "desktop_install_and_relaunch_update", Takes::App},
    {CommandId::SetUpdatePreferences, "desktop_set_update_preferences", Takes::Engine},
    {CommandId::SetVaultConfig, "desktop_set_vault_config", Takes::Engine},
    {CommandId::InstallationHash, "desktop_installation_hash", Takes::Engine},
    {CommandId::ListLocalItemIds, "desktop_list_local_item_ids", Takes::Engine},
    {CommandId::PickFolder, "desktop_pick_folder", Takes::App},
    {CommandId::SetModelPackState, "desktop_set_model_pack_state", Takes::Engine},
    {CommandId::RouteLocalTask, "desktop_route_local_task", Takes::Engine},
    {CommandId::ApplyChangesAndHydrate, "desktop_apply_changes_and_hydrate", Takes::Engine},
    {CommandId::ListLibraryItems, "desktop_list_library_items", Takes::Engine},
    {CommandId::GetLibraryItem, "desktop_get_library_item", Takes::Engine},
    {CommandId::SearchLibraryItems, "desktop_search_library_items", Takes::Engine},
    {CommandId::VaultWrite, "desktop_vault_write", Takes::Engine},
    {CommandId::VaultRemove, "desktop_vault_remove", Takes::Engine},
    {CommandId::VaultTrackedItemIds, "desktop_vault_tracked_item_ids", Takes::Engine},
    {CommandId::ListKeptItemIds, "desktop_list_kept_item_ids", Takes::Engine},
    {CommandId::GetMirrorFingerprints, "desktop_get_mirror_fingerprints", Takes::Engine},
    {CommandId::IntakePass, "desktop_intake_pass", Takes::App},
    {CommandId::GetAllApiCache, "desktop_get_all_api_cache", Takes::Engine},
    {CommandId::PutApiCache, "desktop_put_api_cache", Takes::Engine},
    {CommandId::DeleteApiCachePrefix, "desktop_delete_api_cache_prefix", Takes::Engine},
}};

inline constexpr std::size_t kShortestName = 18;
inline constexpr std::size_t kLongestName = 35;

// The command whose name equals `name` byte for byte, or none. Lengths outside
// 18..35 are declined at once; otherwise only names of the same length are
// compared. Allocates nothing; safe from any thread.
const CommandInfo* find_command(std::string_view name);

const CommandInfo& command_info(CommandId id);

}  // namespace corvenly::shell_commands
