// The mirror reads, the response cache and the changes-feed apply: each one
// hold of the store lock around the store's own operation (the apply one per
// step), what the store's errors say of its file noted on the way out. While
// a sign-out or switch still has its rows to clear (a full disk), the mirror
// reads as empty: those rows are someone's who is signed out.
#include "engine/desktop_engine.hpp"
#include "engine/locked.hpp"

namespace corvenly::engine {

namespace {

// A read whose sign-in changed while it ran answers someone else's rows.
Result<void> check_read_under(std::optional<SessionGeneration> sent_under, SessionGeneration now) {
  // A caller that names no sign-in passes whatever the generation is now; one sent under 4 fails
  // once it stands at 5, and the rows already read are dropped.
  if (sent_under && *sent_under != now) return fail(std::string(kSignedOutSince));
  return ok();
}

}  // namespace

// Applies one page of the feed as a run of short holds. The first step that fails ends the call
// with its error, and nothing here takes back the steps before it, so a failure does not mean an
// untouched mirror.
Result<sync::SyncCommitReport> DesktopEngine::apply_changes_and_hydrate(
    std::string_view user_id, const sync::ChangesFeedPage& page,
    const std::vector<db::LocalLibraryItem>& hydrated_items, std::string_view now,
    std::optional<SessionGeneration> sent_under, sync::ItemSource source) {
  const sync::SyncPlan plan = sync::plan_changes_page(page);
  sync::SyncApply apply(plan, hydrated_items, user_id, now, source);
  // One hold per step: a page of any size lets searches and lists answer
  // between its batches, and a sign-out stops it at the next one. A search
  // that comes during a step is answered beside it when the step is long.
  while (!apply.done()) {
    step_reader_.announce();
    // Must come before the hold: the calls waited for here want the same lock, which this thread
    // would otherwise be keeping from them.
    let_waiting_calls_through();
    const auto stepped = with_store([&](db::LocalDatabase& db) -> Result<void> {
      // Checked in each hold, just before the step: the generation moves under this lock, so a
      // sign-out cannot slip in between the check and the rows written.
      CORVENLY_TRY_VOID(check_sent_under(sent_under));
      step_reader_.begin(db);
      // Kept in a local rather than passed through CORVENLY_TRY, so that end is reached when the
      // step fails too.
      auto result = apply.step(db);
      step_reader_.end();
      return result;
    });
    // Comes before the error is passed on, so each announce gets its finish, even where the
    // sign-in check failed and begin was never reached.
    step_reader_.finish();
    CORVENLY_TRY_VOID(stepped);
  }
  const auto& report = apply.report();
  // Reached only when every step went through. A page with no upserts, deletes, cursor or
  // reconcile skips the note; one that upserts 0 rows but carries a next cursor still makes it.
  if (report.upserted_count > 0 || report.deleted_count > 0 || plan.next_cursor || plan.requires_full_reconcile) {
    note_room_again();
  }
  return report;
}

// Blocks until no call is counted as waiting. With 2 waiting, wait returns once the count has
// changed; the loop loads it again, finds 1 and waits on that, until it loads 0. Whoever changes
// the count has to notify, or this sleeps on.
void DesktopEngine::let_waiting_calls_through() const {
  for (auto waiting = waiting_for_store_.load(); waiting > 0; waiting = waiting_for_store_.load()) {
    waiting_for_store_.wait(waiting);
  }
}

Result<std::optional<db::LocalLibraryItem>> DesktopEngine::get_library_item(
    std::string_view user_id, std::string_view item_id, std::optional<SessionGeneration> sent_under) {
  auto item = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<std::optional<db::LocalLibraryItem>> {
    if (rows_hidden()) return std::optional<db::LocalLibraryItem>{};
    return db.get_library_item(user_id, item_id);
  }));
  // Asked after the hold, not before the read, so one check catches a sign-in that changed before
  // or during the read.
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return item;
}

Result<std::vector<db::LocalLibraryItem>> DesktopEngine::list_library_items(
    std::string_view user_id, const std::optional<std::string>& space_id, std::uint64_t limit,
    std::optional<SessionGeneration> sent_under) {
  auto items = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<std::vector<db::LocalLibraryItem>> {
    if (rows_hidden()) return std::vector<db::LocalLibraryItem>{};
    return db.list_library_items(user_id, space_id, limit);
  }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return items;
}

Result<LibraryPage> DesktopEngine::list_library_page(std::string_view user_id,
                                                     const std::optional<std::string>& space_id,
                                                     std::uint64_t offset, std::uint64_t limit,
                                                     std::optional<SessionGeneration> sent_under) {
  auto page = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<LibraryPage> {
    if (rows_hidden()) return LibraryPage{};
    LibraryPage out;
    // Limit goes before offset here, the reverse of this method's own parameters; both are
    // std::uint64_t, so a swap would still compile.
    out.items = CORVENLY_TRY(db.list_library_items(user_id, space_id, limit, offset));
    // Counted in the same hold as the items, so no write through the lock comes between the two.
    // It takes neither limit nor offset: with 120 matching rows, limit 50 and offset 100, the page
    // has 20 items and a total of 120.
    out.total = CORVENLY_TRY(db.count_library_items(user_id, space_id));
    return out;
  }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return page;
}

Result<std::vector<db::LocalLibraryItem>> DesktopEngine::search_library_items(
    std::string_view user_id, std::string_view query, std::uint64_t limit,
    std::optional<SessionGeneration> sent_under) {
  // Searches go through read_beside_steps where the other reads use with_store, so that one made
  // during a long apply step need not wait for it to end.
  auto items =
      CORVENLY_TRY(read_beside_steps([&](db::LocalDatabase& db) -> Result<std::vector<db::LocalLibraryItem>> {
        if (rows_hidden()) return std::vector<db::LocalLibraryItem>{};
        return db.search_library_items(user_id, query, limit);
      }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return items;
}

Result<db::LocalDatabase::SearchPage> DesktopEngine::search_library_page(
    std::string_view user_id, std::string_view query, std::uint64_t limit,
    std::optional<SessionGeneration> sent_under) {
  auto page = CORVENLY_TRY(read_beside_steps([&](db::LocalDatabase& db) -> Result<db::LocalDatabase::SearchPage> {
    if (rows_hidden()) return db::LocalDatabase::SearchPage{};
    return db.search_library_page(user_id, query, limit);
  }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return page;
}

Result<std::vector<std::string>> DesktopEngine::list_local_item_ids(std::string_view user_id,
                                                                    std::optional<SessionGeneration> sent_under) {
  auto ids = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<std::vector<std::string>> {
    if (rows_hidden()) return std::vector<std::string>{};
    return db.list_library_item_ids(user_id);
  }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return ids;
}

Result<std::vector<std::string>> DesktopEngine::list_kept_item_ids(std::string_view user_id,
                                                                   std::optional<SessionGeneration> sent_under) {
  auto ids = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<std::vector<std::string>> {
    if (rows_hidden()) return std::vector<std::string>{};
    return db.list_kept_item_ids(user_id);
  }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return ids;
}

Result<std::vector<MirrorFingerprint>> DesktopEngine::mirror_fingerprints(
    std::string_view user_id, std::optional<SessionGeneration> sent_under) {
  auto fingerprints =
      CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<std::vector<MirrorFingerprint>> {
        if (rows_hidden()) return std::vector<MirrorFingerprint>{};
        auto pairs = CORVENLY_TRY(db.list_fingerprints(user_id));
        std::vector<MirrorFingerprint> out;
        out.reserve(pairs.size());
        // A non-const reference, so the moves below can take the values out of pairs, which is not
        // used again.
        for (auto& [id, fingerprint] : pairs) {
          out.push_back(MirrorFingerprint{std::move(id), std::move(fingerprint)});
        }
        return out;
      }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return fingerprints;
}

Result<std::vector<db::LocalApiCacheEntry>> DesktopEngine::get_all_api_cache(
    std::string_view user_id, std::uint64_t limit, std::optional<SessionGeneration> sent_under) {
  auto entries = CORVENLY_TRY(with_store([&](db::LocalDatabase& db) -> Result<std::vector<db::LocalApiCacheEntry>> {
    // A sign-out whose clear failed leaves the answers of someone signed out.
    if (session_withheld()) return std::vector<db::LocalApiCacheEntry>{};
    return db.get_all_api_cache(user_id, limit);
  }));
  CORVENLY_TRY_VOID(check_read_under(sent_under, session_generation()));
  return entries;
}

Result<void> DesktopEngine::put_api_cache(std::string_view user_id, std::string_view cache_key,
                                          std::string_view body_json, std::int64_t updated_at_ms,
                                          std::optional<SessionGeneration> sent_under) {
  // Writes check the sign-in inside the hold, before touching the store, where reads check
  // afterwards: rows read too late can be dropped, but an entry stored after a sign-out would
  // already be there.
  return with_store([&](db::LocalDatabase& db) -> Result<void> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    return db.put_api_cache(user_id, cache_key, body_json, updated_at_ms);
  });
}

Result<std::uint64_t> DesktopEngine::delete_api_cache_prefix(std::string_view user_id, std::string_view prefix,
                                                            std::optional<SessionGeneration> sent_under) {
  return with_store([&](db::LocalDatabase& db) -> Result<std::uint64_t> {
    CORVENLY_TRY_VOID(check_sent_under(sent_under));
    // The store takes the prefix first and the user second, the reverse of this method; both are
    // std::string_view here, so the compiler would not notice a swap.
    return db.delete_api_cache_prefix(prefix, user_id);
  });
}

}  // namespace corvenly::engine
