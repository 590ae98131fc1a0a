#pragma once
// The changes-feed step: one feed page read from the page's JSON, folded into
// a plan, and the plan applied to the store with the hydrated items.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "db/library_item.hpp"
#include "db/local_database.hpp"

namespace corvenly::sync {

inline constexpr std::string_view kItemDeleted = "item.deleted";

// One change event; all four keys required.
struct ChangeEventWire {
  std::uint64_t seq = 0;
  std::string event_type;
  std::string item_id;
  std::string timestamp;  // read, not used

  bool operator==(const ChangeEventWire&) const = default;
};

// One feed page; every key optional.
struct ChangesFeedPage {
  std::vector<ChangeEventWire> events;
  std::optional<std::string> cursor;
  bool cursor_expired = false;
  // Not used: a value that is no whole number 0..2^64-1 reads as none.
  std::optional<std::uint64_t> oldest_retained_seq;
  std::uint64_t skipped_events = 0;  // elements of "events" that could not be read

  bool operator==(const ChangesFeedPage&) const = default;
};

// Readers: an object (unknown keys ignored) or a positional array in field
// order. "events" must be an array and "cursor_expired" a boolean (null is an
// error for both); "cursor" may be null; seq values are whole numbers
// 0..2^64-1. "oldest_retained_seq", which no step uses, never refuses the
// page. Errors are the JSON reader's texts, naming
// "struct ChangesFeedPage" and "struct ChangeEventWire". An event that cannot
// be read fails only itself: the page leaves it out and counts it, so one bad
// event never holds back the rest. Pure.
Result<ChangeEventWire> read_change_event(const json::Json& value);
Result<ChangesFeedPage> read_changes_feed_page(const json::Json& value);
// What read_changes_feed_page refuses given twice: the three keys of the page
// that a step uses, and each event's.
const json::Shape& changes_feed_page_shape();

struct SyncPlan {
  std::vector<std::string> delete_ids;   // first-seen order of the item ids
  std::optional<std::uint64_t> last_seq;  // seq of the page's last event
  std::optional<std::string> next_cursor;
  bool requires_full_reconcile = false;
  std::uint64_t skipped_events = 0;  // the page's unreadable events
  // Items deleted and then saved again within the page, first-seen order:
  // a hydrated one is written as a fresh row, nothing of the deleted copy
  // kept; the stored row goes in the transaction that writes it.
  std::vector<std::string> fresh_ids;

  bool operator==(const SyncPlan&) const = default;
};

// Folds the events per item id (the latest event wins); an id whose latest
// type is exactly "item.deleted" is deleted (and none of its hydrated items
// written), and one with an earlier deletion is fresh. An expired cursor gives only the full-reconcile flag
// (its events are not looked at). Pure; never fails.
SyncPlan plan_changes_page(const ChangesFeedPage& page);

struct SyncCommitReport {
  std::uint64_t upserted_count = 0;  // ids written, each once
  std::uint64_t deleted_count = 0;
  std::optional<std::string> committed_cursor;
  bool requires_full_reconcile = false;
  // Events and hydrated items left out because they could not be read; the
  // page's pass is not complete when this is not 0.
  std::uint64_t skipped_count = 0;

  bool operator==(const SyncCommitReport&) const = default;
};

// {"upserted_count","deleted_count","committed_cursor","requires_full_reconcile",
//  "skipped_count"}.
json::OrderedJson to_json(const SyncCommitReport& report);
std::string write_sync_commit_report(const SyncCommitReport& report);

// What one step of an apply writes at most: as many items as the page's
// hydrate asks for at once, or as many deletions; and items of at most this
// many bytes of text together (a step holds at least one item, however
// large), so searches and lists wait no longer for large items than for
// small ones.
inline constexpr std::size_t kApplyBatchItems = 100;
inline constexpr std::size_t kApplyBatchBytes = std::size_t{1} << 20;

// Where the hydrated items of an apply come from.
enum class ItemSource {
  Feed,      // a feed page or the comparison: the service's current versions
  ItemRead,  // one item the person opened, fetched on its own: it may be
             // older than what a sync stored meanwhile, and never replaces
             // a stored row whose updated_at is later
};

// Applying a plan, step by step: the deletions, each in its own transaction
// (in plan order), kApplyBatchItems per step; then the hydrated items in
// batches (by kApplyBatchItems and kApplyBatchBytes), one transaction each,
// leaving out those of deleted ids; a fresh id's stored row goes in the
// batch that writes its first item (none brought: the row stays); then the
// cursor row, only when the plan has a cursor. A full reconcile is one step
// that writes only the cursor row (NULL cursor, NULL seq, now). The caller
// holds the store lock for each step and may let others use the store
// between them: the cursor moves only once every item is written, so a page
// cut short is applied again whole. The plan, items and texts must outlive
// it.
class SyncApply {
 public:
  SyncApply(const SyncPlan& plan, const std::vector<db::LocalLibraryItem>& hydrated_items,
            std::string_view user_id, std::string_view now, ItemSource source = ItemSource::Feed);
  bool done() const { return stage_ == Stage::Done; }
  // The next step; its failure is the store's text, the steps before it
  // stay done and no later one runs.
  Result<void> step(db::LocalDatabase& store);
  // The report once done(); skipped_count is the plan's skipped events.
  const SyncCommitReport& report() const { return report_; }

 private:
  enum class Stage { Reconcile, Deletions, Items, Cursor, Done };
  const SyncPlan& plan_;
  const std::vector<db::LocalLibraryItem>& items_;
  std::string_view user_id_;
  std::string_view now_;
  ItemSource source_;
  Stage stage_;
  std::size_t next_ = 0;  // the next deletion or item
  std::unordered_set<std::string_view> deleted_;  // the plan's deletions
  std::unordered_set<std::string_view> fresh_;    // fresh ids whose row still stands
  std::unordered_set<std::string_view> written_;  // ids counted in the report
  SyncCommitReport report_;
};

// Every step of a SyncApply under one hold: the first failing step ends the
// call with the store's text; the steps before it stay done. The caller
// holds the store lock.
Result<SyncCommitReport> apply_sync_batch(db::LocalDatabase& store, std::string_view user_id,
                                          const SyncPlan& plan,
                                          const std::vector<db::LocalLibraryItem>& hydrated_items,
                                          std::string_view now, ItemSource source = ItemSource::Feed);

}  // namespace corvenly::sync
