// Status, installation and model commands: decode, one engine call, encode.
#include "engine/desktop_engine.hpp"
#include "shell_commands/command_call.hpp"
#include "shell_commands/encode.hpp"

namespace corvenly::shell_commands {

Result<std::string> desktop_get_status(CommandCall& call) {
  // A call without "userId" passes an empty optional on, and the engine's resolver picks the user
  // from that.
  const auto requested = CORVENLY_TRY(call.args().optional_text("userId"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = call.engine().resolve_effective_user_id(requested);
  // The status is asked for the resolved user, together with what the call was sent under, so both
  // have to be read before this line.
  return engine::write_runtime_status(CORVENLY_TRY(call.engine().get_status(user, under)));
}

Result<std::string> desktop_installation_hash(CommandCall& call) {
  return write_text(CORVENLY_TRY(call.engine().installation_hash()));
}

Result<std::string> desktop_set_model_pack_state(CommandCall& call) {
  auto& args = call.args();
  // All three arguments are read before the engine is called, so a missing or unreadable one
  // returns its error with the pack state unchanged.
  const auto pack_id = CORVENLY_TRY(args.text("packId"));
  const bool enabled = CORVENLY_TRY(args.flag("enabled"));
  const bool installed = CORVENLY_TRY(args.flag("installed"));
  const auto packs = CORVENLY_TRY(call.engine().set_model_pack_state(pack_id, enabled, installed));
  return json::dump(models::to_json(packs));
}

Result<std::string> desktop_route_local_task(CommandCall& call) {
  const auto request = CORVENLY_TRY(call.args().value("request", models::local_task_request_shape(),
                                                      models::read_local_task_request));
  // A routing error leaves through the inner CORVENLY_TRY, so only a successful route is encoded.
  return json::dump(models::to_json(CORVENLY_TRY(call.engine().route_workload(request))));
}

}  // namespace corvenly::shell_commands
