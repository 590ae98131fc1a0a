// Library, mirror and cache commands.
#include "shell_commands/command_call.hpp"

namespace corvenly::shell_commands {

Result<std::string> desktop_apply_changes_and_hydrate(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_list_library_items(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_get_library_item(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_search_library_items(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_list_local_item_ids(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_list_kept_item_ids(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_get_mirror_fingerprints(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_get_all_api_cache(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_put_api_cache(CommandCall& call) { return call.not_built(); }
Result<std::string> desktop_delete_api_cache_prefix(CommandCall& call) { return call.not_built(); }

}  // namespace corvenly::shell_commands
