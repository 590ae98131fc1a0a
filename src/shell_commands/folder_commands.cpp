// Folder commands and the folder picker. The folder records, the safety
// check and the engine's folder operations come with the folder work; until
// it lands each answers "<name> is not built yet", after decoding what it can
// decode on its own. The watched-folder pass is built.
#include <stdexcept>

#include "engine/desktop_engine.hpp"
#include "intake/summary.hpp"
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

// The pass uploads files and may take minutes: it runs on the blocking pool.
// The engine is looked up there; without one the task fails, which the
// frame answers with its task-failure text.
Result<std::string> desktop_intake_pass(CommandCall& call) {
  auto token = CORVENLY_TRY(call.args().optional_text("token"));
  return call.run_blocking([engine = call.environment().engine,
                            token = std::move(token)]() -> Result<std::string> {
    if (!engine) {
      throw std::runtime_error(
          "no `engine` state is registered for command `desktop_intake_pass`");
    }
    return intake::write_summary(engine->intake_pass(token));
  });
}

}  // namespace corvenly::shell_commands
