// Folder commands and the folder picker. The folder records, the safety
// check and the engine's folder operations come with the folder work; until
// it lands each answers "<name> is not built yet", after decoding what it can
// decode on its own.
#include "shell_commands/command_call.hpp"

namespace corvenly::shell_commands {

// "config" (decoded first) needs the folder configuration's reader.
Result<std::string> desktop_set_vault_config(CommandCall& call) { return call.not_built(); }

Result<std::string> desktop_pick_folder(CommandCall& call) {
  CORVENLY_TRY(call.args().optional_text("title"));
  return call.not_built();
}

// "documents" needs the folder document's reader.
Result<std::string> desktop_vault_write(CommandCall& call) { return call.not_built(); }

Result<std::string> desktop_vault_remove(CommandCall& call) {
  CORVENLY_TRY(call.args().text_list("itemIds"));
  return call.not_built();
}

Result<std::string> desktop_vault_tracked_item_ids(CommandCall& call) {
  return call.not_built();
}

Result<std::string> desktop_intake_pass(CommandCall& call) {
  CORVENLY_TRY(call.args().optional_text("token"));
  return call.not_built();
}

}  // namespace corvenly::shell_commands
