/*
 * Answers one status command with constant JSON from a small thread pool and declines other names
 * before touching their responder.
 */
#include "shell_commands/command_seam.hpp"

#include <memory>

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

namespace corvenly::shell_commands {

std::string_view stand_in_status_json() {
  return R"({"version":"1.0.0","build_number":136,"product_name":"Corvenly","environment":"production",)"
         R"("hardware":null,"vault":{"enabled":false,"vault_root_path":null,"watched_intake_path":null},)"
         R"("model_packs":[],"sync_cursor":null,"pending_outbox_count":0,"local_item_count":0,"intake":null})";
}

platform::CommandHandler stand_in_command_handler() {
  // Copies of the handler share this pool through the captured pointer, so it outlives this
  // function.
  auto pool = std::make_shared<asio::thread_pool>(2);
  return [pool](platform::Invocation& call) {
    if (call.name != "desktop_get_status") return false;
    // The responder moves into the task because the reply is sent after this handler has returned.
    asio::post(*pool, [responder = std::move(call.responder)]() mutable {
      responder.reply(std::string(stand_in_status_json()));
    });
    return true;
  };
}

}  // namespace corvenly::shell_commands
