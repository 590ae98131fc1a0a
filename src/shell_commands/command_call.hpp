#pragma once
// Inside the bridge: what one command's body sees, and the bodies of the 29
// commands, each named after its command and defined in its group's file.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/arguments.hpp"
#include "shell_commands/command_table.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/reply_once.hpp"

namespace corvenly::shell_commands {

class CommandCall {
 public:
  CommandCall(const CommandInfo& info, const CommandEnvironment& environment,
              CommandRuntime& runtime, Arguments& args, ReplyOnce& reply,
              engine::SessionGeneration sent_under)
      : info_(info),
        environment_(environment),
        runtime_(runtime),
        args_(args),
        reply_(reply),
        dispatched_under_(sent_under) {}

  std::string_view name() const { return info_.name; }
  Arguments& args() { return args_; }
  // Only for commands that take the engine; the frame has checked it is there.
  engine::DesktopEngine& engine() const { return *environment_.engine; }
  const CommandEnvironment& environment() const { return environment_; }
  const Clock& clock() const { return *environment_.clock; }
  // The sign-in generation the page began this call's work under: its
  // "signInGeneration" argument (a whole number), else the engine's when
  // the call was dispatched (a page that has not learned one yet). The
  // engine compares it at the moment of the effect.
  Result<engine::SessionGeneration> sent_under();

  // Hands the reply to `work` on the blocking pool, which answers with its
  // outcome or the task-failure text. The body returns what this returns;
  // the frame then sends nothing itself.
  Result<std::string> run_blocking(std::move_only_function<Result<std::string>()> work);
  bool reply_handed_off() const { return handed_off_; }

 private:
  const CommandInfo& info_;
  const CommandEnvironment& environment_;
  CommandRuntime& runtime_;
  Arguments& args_;
  ReplyOnce& reply_;
  const engine::SessionGeneration dispatched_under_;
  bool handed_off_ = false;
};

// A body answers its reply as a value's compact JSON text or an error text,
// unless it handed the reply to blocking work.
using CommandBody = Result<std::string> (*)(CommandCall&);

// Status, installation and models.
Result<std::string> desktop_get_status(CommandCall& call);
Result<std::string> desktop_installation_hash(CommandCall& call);
Result<std::string> desktop_set_model_pack_state(CommandCall& call);
Result<std::string> desktop_route_local_task(CommandCall& call);
// Sign-in.
Result<std::string> desktop_auth_get_session(CommandCall& call);
Result<std::string> desktop_auth_set_session(CommandCall& call);
Result<std::string> desktop_auth_clear_session(CommandCall& call);
Result<std::string> desktop_auth_start_pkce(CommandCall& call);
Result<std::string> desktop_auth_verify_deep_link(CommandCall& call);
// Updates.
Result<std::string> desktop_get_update_status(CommandCall& call);
Result<std::string> desktop_check_for_updates(CommandCall& call);
Result<std::string> desktop_install_and_relaunch_update(CommandCall& call);
Result<std::string> desktop_set_update_preferences(CommandCall& call);
// Folders.
Result<std::string> desktop_set_vault_config(CommandCall& call);
Result<std::string> desktop_pick_folder(CommandCall& call);
Result<std::string> desktop_vault_write(CommandCall& call);
Result<std::string> desktop_vault_remove(CommandCall& call);
Result<std::string> desktop_vault_tracked_item_ids(CommandCall& call);
Result<std::string> desktop_intake_pass(CommandCall& call);
// Library, mirror and cache.
Result<std::string> desktop_apply_changes_and_hydrate(CommandCall& call);
Result<std::string> desktop_list_library_items(CommandCall& call);
Result<std::string> desktop_get_library_item(CommandCall& call);
Result<std::string> desktop_search_library_items(CommandCall& call);
Result<std::string> desktop_list_local_item_ids(CommandCall& call);
Result<std::string> desktop_list_kept_item_ids(CommandCall& call);
Result<std::string> desktop_get_mirror_fingerprints(CommandCall& call);
Result<std::string> desktop_get_all_api_cache(CommandCall& call);
Result<std::string> desktop_put_api_cache(CommandCall& call);
Result<std::string> desktop_delete_api_cache_prefix(CommandCall& call);

}  // namespace corvenly::shell_commands
