// Sign-in commands. Their engine operations and the session's wire form come
// with the sign-in work; until it lands each answers "<name> is not built
// yet", after decoding what it can decode on its own.
#include "shell_commands/command_call.hpp"

namespace corvenly::shell_commands {

Result<std::string> desktop_auth_get_session(CommandCall& call) { return call.not_built(); }

// "session" needs the session's wire-form reader of the sign-in work.
Result<std::string> desktop_auth_set_session(CommandCall& call) { return call.not_built(); }

Result<std::string> desktop_auth_clear_session(CommandCall& call) { return call.not_built(); }

Result<std::string> desktop_auth_start_pkce(CommandCall& call) {
  auto& args = call.args();
  CORVENLY_TRY(args.optional_text("auth0Domain"));
  CORVENLY_TRY(args.optional_text("domain"));
  CORVENLY_TRY(args.optional_text("clientId"));
  CORVENLY_TRY(args.optional_text("apiOrigin"));
  CORVENLY_TRY(args.optional_text("connection"));
  CORVENLY_TRY(args.optional_text("screenHint"));
  CORVENLY_TRY(args.optional_flag("openBrowser"));
  return call.not_built();
}

Result<std::string> desktop_auth_verify_deep_link(CommandCall& call) {
  CORVENLY_TRY(call.args().text("callbackUrl"));
  return call.not_built();
}

}  // namespace corvenly::shell_commands
