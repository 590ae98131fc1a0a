#include "shell_commands/dispatcher.hpp"

#include <malloc.h>

#include <array>
#include <exception>
#include <utility>

#include "common/phase_log.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/command_call.hpp"
#include "shell_commands/command_table.hpp"

namespace corvenly::shell_commands {
namespace {

// Indexed by CommandId, registration order.
constexpr std::array<CommandBody, kCommandCount> kBodies = {
    desktop_get_status,
    desktop_auth_get_session,
    desktop_auth_set_session,
    desktop_auth_clear_session,
    desktop_auth_start_pkce,
    desktop_auth_verify_deep_link,
    desktop_get_update_status,
    desktop_check_for_updates,
    desktop_install_and_relaunch_update,
    desktop_set_update_preferences,
    desktop_set_vault_config,
    desktop_installation_hash,
    desktop_list_local_item_ids,
    desktop_pick_folder,
    desktop_set_model_pack_state,
    desktop_route_local_task,
    desktop_apply_changes_and_hydrate,
    desktop_list_library_items,
    desktop_get_library_item,
    desktop_search_library_items,
    desktop_vault_write,
    desktop_vault_remove,
    desktop_vault_tracked_item_ids,
    desktop_list_kept_item_ids,
    desktop_get_mirror_fingerprints,
    desktop_intake_pass,
    desktop_get_all_api_cache,
    desktop_put_api_cache,
    desktop_delete_api_cache_prefix,
};

std::string missing_engine_text(std::string_view command) {
  std::string out = "no `engine` state is registered for command `";
  out.append(command);
  out.push_back('`');
  return out;
}

// The frame of one started command: state lookup, the body (which decodes
// its arguments, resolves the user and calls the engine), one reply. Every
// failure, a throwing body included, becomes that one reply.
void run_frame(const CommandInfo& info, const CommandEnvironment& environment,
               CommandRuntime& runtime, const CommandRequest& request, ReplyOnce& reply,
               std::uint64_t task_id, engine::SessionGeneration sent_under) {
  try {
    if (info.takes == Takes::Engine && !environment.engine) {
      reply.send(CommandReply::error(missing_engine_text(info.name)));
      return;
    }
    Arguments args(info.name, request.body, request.payload);
    CommandCall call(info, environment, runtime, args, reply, sent_under);
    Result<std::string> outcome = kBodies[static_cast<std::size_t>(info.id)](call);
    if (!call.reply_handed_off()) reply.send(std::move(outcome));
  } catch (...) {
    reply.send(CommandReply::error(task_panicked_text(task_id, std::current_exception())));
  }
}

}  // namespace

Result<engine::SessionGeneration> CommandCall::sent_under() {
  const auto carried = CORVENLY_TRY(args_.optional_count("signInGeneration"));
  return carried.value_or(dispatched_under_);
}

Result<std::string> CommandCall::run_blocking(
    std::move_only_function<Result<std::string>()> work) {
  handed_off_ = true;
  runtime_.run_blocking(std::move(reply_), std::move(work));
  return std::string();
}

CommandDispatcher::CommandDispatcher(CommandEnvironment environment,
                                     CommandRuntime::Options options)
    : environment_(std::move(environment)), runtime_(options) {
  // The page's boot reads (the preload's lists of every item) fill the
  // store's page cache and leave their freed reply texts in the workers'
  // allocator arenas. Once they are over, both go back to the system; what
  // the person does next reads its pages again.
  runtime_.once_quiet(kBootQuiet, [engine = environment_.engine] {
    if (engine) engine->release_cache_memory();
    ::malloc_trim(0);
    phase_log::mark("boot-memory-returned");
  });
}

CommandDispatcher::~CommandDispatcher() { runtime_.shutdown(); }

bool CommandDispatcher::dispatch_desktop_command(CommandRequest&& request,
                                                 ReplyCallback&& reply) {
  const CommandInfo* info = find_command(request.name);
  if (info == nullptr) return false;
  const std::uint64_t task_id = runtime_.next_task_id();
  ReplyOnce channel(std::move(reply), task_cancelled_text(task_id));
  // Taken in the order the page sent its calls, for a call that carries no
  // generation of its own: tasks run in no fixed order, and a write sent
  // before a sign-out must not land after it.
  const engine::SessionGeneration sent_under =
      environment_.engine ? environment_.engine->session_generation() : 0;
  runtime_.post_worker([this, info, task_id, sent_under, request = std::move(request),
                        channel = std::move(channel)]() mutable {
    run_frame(*info, environment_, runtime_, request, channel, task_id, sent_under);
  });
  return true;
}

}  // namespace corvenly::shell_commands
