// Fixtures of bench/shell_bench.
//
//   shell_bench_fixture policy
//     prints the "Content-Security-Policy" header the shell sends with its
//     entry document (one serving; its nonces differ from any other), for
//     the baseline window to send the same policy.
//   shell_bench_fixture replies <folder>
//     writes <folder>/<command>.json for each command a page can call
//     without arguments to read its state: the reply the dispatcher gives
//     over the store of $HOME's support folder, as {"ok":true,"value":...}
//     or {"ok":false,"error":"..."}, for the baseline window's stand-in
//     desktop object.
//   shell_bench_fixture store <items>
//     fills the store of the support folder under $HOME with <items>
//     mirrored items of "local-user" (about 1.2 KB of text each, through the
//     engine's batch upsert) and leaves a pid file naming a process that has
//     ended, as a later start finds them.
//   shell_bench_fixture previous-store <items>
//     the same with the store as the previous version left it (items of
//     about 5 KB, the full-text table without the prefix index, user_version
//     0), as the first start after an upgrade finds it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"
#include "common/crypto.hpp"
#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "common/json_writer.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/startup.hpp"
#include "support/previous_store.hpp"
#include "support/prose.hpp"

using namespace corvenly;

namespace {

int print_policy() {
  auto config = shell_commands::generate_app_config(assets::embedded_asset_table(), crypto::SystemRandom::instance());
  if (!config || !config->assets) return 1;
  auto served = config->assets->serve("/");
  if (!served) return 1;
  for (const auto& [name, value] : served->headers) {
    if (name == "Content-Security-Policy") {
      std::printf("%s\n", value.c_str());
      return 0;
    }
  }
  return 1;
}

int write_replies(const std::filesystem::path& folder) {
  const auto support = identity::support_dir_location();
  if (!identity::ensure_support_dir(support)) return 1;
  auto engine = engine::DesktopEngine::new_file(support.dir / shell_commands::kStoreFileName);
  if (!engine) return 1;
  shell_commands::CommandEnvironment environment;
  environment.engine = std::shared_ptr<engine::DesktopEngine>(std::move(*engine));
  shell_commands::CommandDispatcher dispatcher(environment);
  const char* const commands[] = {
      "desktop_get_status",           "desktop_auth_get_session",       "desktop_get_update_status",
      "desktop_installation_hash",    "desktop_list_local_item_ids",    "desktop_vault_tracked_item_ids",
      "desktop_list_kept_item_ids",   "desktop_get_mirror_fingerprints", "desktop_list_library_items",
      "desktop_get_all_api_cache"};
  std::filesystem::create_directories(folder);
  for (const char* name : commands) {
    std::promise<shell_commands::CommandReply> answered;
    auto reply = answered.get_future();
    shell_commands::ReplyCallback callback = [&answered](shell_commands::CommandReply r) {
      answered.set_value(std::move(r));
    };
    if (!dispatcher.dispatch_desktop_command(
            shell_commands::CommandRequest{name, shell_commands::CommandRequest::Body::Json, "{}"},
            std::move(callback))) {
      return 1;
    }
    const auto r = reply.get();
    std::string out;
    if (r.ok) {
      out = "{\"ok\":true,\"value\":" + r.text + "}";
    } else {
      out = "{\"ok\":false,\"error\":";
      json::append_string_literal(out, r.text);
      out += "}";
    }
    std::ofstream(folder / (std::string(name) + ".json"), std::ios::binary) << out;
  }
  return 0;
}

int fill_store(std::size_t count) {
  const auto support = identity::support_dir_location();
  if (!identity::ensure_support_dir(support)) return 1;
  auto engine = engine::DesktopEngine::new_file(support.dir / shell_commands::kStoreFileName);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().c_str());
    return 1;
  }
  std::mt19937 rng(11);
  std::vector<db::LocalLibraryItem> batch;
  for (std::size_t i = 0; i < count; ++i) {
    db::LocalLibraryItem item;
    item.id = "item-" + std::to_string(i);
    item.url = "https://example.org/articles/" + item.id;
    item.title = "Article " + std::to_string(i);
    item.excerpt = testing::prose(rng, 200);
    item.content = testing::prose(rng, 1024);
    item.saved_at = "2026-01-01T00:00:00Z";
    item.updated_at = "2026-01-02T00:00:00Z";
    item.fingerprint = "fp-" + item.id;
    batch.push_back(std::move(item));
    if (batch.size() == 5000 || i + 1 == count) {
      auto guard = (*engine)->store.lock_ignoring_poison();
      if (auto written = guard->upsert_library_items_batch(batch); !written) {
        std::fprintf(stderr, "%s\n", written.error().c_str());
        return 1;
      }
      batch.clear();
    }
  }
  // This process will have ended when the program reads the file.
  shell_commands::write_pid_file(support.dir / shell_commands::kPidFileName,
                                 static_cast<std::uint32_t>(::getpid()));
  return 0;
}

int fill_previous_store(std::size_t count) {
  const auto support = identity::support_dir_location();
  if (!identity::ensure_support_dir(support)) return 1;
  if (auto made = testing::write_previous_store(support.dir / shell_commands::kStoreFileName, db::kLocalUser, count);
      !made) {
    std::fprintf(stderr, "%s\n", made.error().c_str());
    return 1;
  }
  shell_commands::write_pid_file(support.dir / shell_commands::kPidFileName,
                                 static_cast<std::uint32_t>(::getpid()));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "policy") return print_policy();
  if (what == "replies" && argc > 2) return write_replies(argv[2]);
  if (what == "store" && argc > 2) return fill_store(std::strtoull(argv[2], nullptr, 10));
  if (what == "previous-store" && argc > 2) return fill_previous_store(std::strtoull(argv[2], nullptr, 10));
  std::fprintf(stderr, "usage: shell_bench_fixture policy | replies <folder> | store <items> | previous-store <items>\n");
  return 2;
}
