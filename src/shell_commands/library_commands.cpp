// Library, mirror and cache commands: decode, resolve the effective user,
// one engine call, encode. The mirror's
// and the cache's reads and writes carry the sign-in generation the page
// began their work under ("signInGeneration"): what was begun before a
// sign-out, a sign-in or an account switch is dropped. The only
// choices of their own are the defaults: list 100, search 50, cache 1000 and
// "now" for the feed cursor's time text. Limits pass on unchanged otherwise;
// the store caps them.
#include <string>

#include "engine/desktop_engine.hpp"
#include "shell_commands/command_call.hpp"
#include "shell_commands/encode.hpp"

namespace corvenly::shell_commands {
namespace {

constexpr std::uint64_t kDefaultListLimit = 100;
constexpr std::uint64_t kDefaultSearchLimit = 50;
constexpr std::uint64_t kDefaultCacheLimit = 1000;

// Decodes "userId" (an optional text); the effective user is resolved only
// after every argument has decoded.
Result<std::optional<std::string>> requested_user(CommandCall& call) {
  return call.args().optional_text("userId");
}

std::string effective_user(CommandCall& call, const std::optional<std::string>& requested) {
  return call.engine().resolve_effective_user_id(requested);
}

}  // namespace

Result<std::string> desktop_apply_changes_and_hydrate(CommandCall& call) {
  auto& args = call.args();
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto page =
      CORVENLY_TRY(args.value("page", sync::changes_feed_page_shape(), sync::read_changes_feed_page));
  const auto items = CORVENLY_TRY(
      args.value("hydratedItems", db::library_items_shape(), [&call](const json::Json& value) {
        return db::read_library_items(value, call.clock());
      }));
  const auto now_iso = CORVENLY_TRY(args.optional_text("nowIso"));
  // The items are what an item read fetched: none replaces a newer stored
  // version.
  const auto item_read = CORVENLY_TRY(args.optional_flag("itemRead"));
  const std::string user = effective_user(call, requested);
  // Given text is stored as it is, neither checked nor reformatted.
  const std::string now = now_iso ? *now_iso : call.clock().now_iso();
  const auto under = CORVENLY_TRY(call.sent_under());
  const auto source = item_read.value_or(false) ? sync::ItemSource::ItemRead : sync::ItemSource::Feed;
  auto report = CORVENLY_TRY(call.engine().apply_changes_and_hydrate(user, page, items.items, now, under, source));
  // A full reconcile looks at no item, so it skips none either.
  if (!report.requires_full_reconcile) report.skipped_count += items.skipped;
  return sync::write_sync_commit_report(report);
}

Result<std::string> desktop_list_library_items(CommandCall& call) {
  auto& args = call.args();
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto space_id = CORVENLY_TRY(args.optional_text("spaceId"));
  const auto limit = CORVENLY_TRY(args.optional_count("limit"));
  // A page of the list, and how long the list is: {"items", "total"}.
  const auto offset = CORVENLY_TRY(args.optional_count("offset"));
  const auto with_total = CORVENLY_TRY(args.optional_flag("withTotal"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  if (offset || with_total.value_or(false)) {
    const auto page = CORVENLY_TRY(call.engine().list_library_page(user, space_id, offset.value_or(0),
                                                                   limit.value_or(kDefaultListLimit), under));
    return with_total.value_or(false) ? engine::write_library_page(page) : db::write_library_items(page.items);
  }
  const auto items =
      CORVENLY_TRY(call.engine().list_library_items(user, space_id, limit.value_or(kDefaultListLimit), under));
  return db::write_library_items(items);
}

Result<std::string> desktop_get_library_item(CommandCall& call) {
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto item_id = CORVENLY_TRY(call.args().text("itemId"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  const auto item = CORVENLY_TRY(call.engine().get_library_item(user, item_id, under));
  return db::write_optional_library_item(item);
}

Result<std::string> desktop_search_library_items(CommandCall& call) {
  auto& args = call.args();
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto query = CORVENLY_TRY(args.text("query"));
  const auto limit = CORVENLY_TRY(args.optional_count("limit"));
  // The items found, and whether more match: {"items", "has_more"}.
  const auto with_more = CORVENLY_TRY(args.optional_flag("withMore"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  if (with_more.value_or(false)) {
    const auto page =
        CORVENLY_TRY(call.engine().search_library_page(user, query, limit.value_or(kDefaultSearchLimit), under));
    return engine::write_search_page(page);
  }
  const auto items =
      CORVENLY_TRY(call.engine().search_library_items(user, query, limit.value_or(kDefaultSearchLimit), under));
  return db::write_library_items(items);
}

Result<std::string> desktop_list_local_item_ids(CommandCall& call) {
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  return write_texts(CORVENLY_TRY(call.engine().list_local_item_ids(user, under)));
}

Result<std::string> desktop_list_kept_item_ids(CommandCall& call) {
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  return write_texts(CORVENLY_TRY(call.engine().list_kept_item_ids(user, under)));
}

Result<std::string> desktop_get_mirror_fingerprints(CommandCall& call) {
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  return engine::write_mirror_fingerprints(CORVENLY_TRY(call.engine().mirror_fingerprints(user, under)));
}

Result<std::string> desktop_get_all_api_cache(CommandCall& call) {
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto limit = CORVENLY_TRY(call.args().optional_count("limit"));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  return db::write_api_cache_entries(
      CORVENLY_TRY(call.engine().get_all_api_cache(user, limit.value_or(kDefaultCacheLimit), under)));
}

Result<std::string> desktop_put_api_cache(CommandCall& call) {
  auto& args = call.args();
  const auto cache_key = CORVENLY_TRY(args.text("cacheKey"));
  const auto body_json = CORVENLY_TRY(args.text("bodyJson"));
  const auto updated_at_ms = CORVENLY_TRY(args.signed_number("updatedAtMs"));
  const auto requested = CORVENLY_TRY(requested_user(call));
  const auto under = CORVENLY_TRY(call.sent_under());
  const std::string user = effective_user(call, requested);
  CORVENLY_TRY_VOID(call.engine().put_api_cache(user, cache_key, body_json, updated_at_ms, under));
  return write_null();
}

Result<std::string> desktop_delete_api_cache_prefix(CommandCall& call) {
  const auto prefix = CORVENLY_TRY(call.args().text("prefix"));
  const auto requested = CORVENLY_TRY(requested_user(call));
  const std::string user = effective_user(call, requested);
  const auto under = CORVENLY_TRY(call.sent_under());
  return std::to_string(CORVENLY_TRY(call.engine().delete_api_cache_prefix(user, prefix, under)));
}

}  // namespace corvenly::shell_commands
