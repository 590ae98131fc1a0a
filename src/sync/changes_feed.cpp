/*
 * Reads a page of the change feed, folds its events into a plan, and applies that plan with the
 * hydrated items to the local store in small steps. Reading is strict about the page but skips and
 * counts single events it cannot read. The plan keeps one verdict per item, however many events
 * the item has. SyncApply then works through deletions, items and the cursor in that order, so the
 * cursor moves only once everything before it is written, and a failure leaves the old cursor to
 * fetch from again.
 */
#include "sync/changes_feed.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvenly::sync {
namespace {

using View = json::RecordView<json::Json>;

constexpr std::string_view kEventRecord = "struct ChangeEventWire";
constexpr std::string_view kPageRecord = "struct ChangesFeedPage";

// The view finds a field by key in an object or by position in an array, so the position must
// match the field's place in the record. An absent field is an error here, not an empty string.
Result<std::string> required_string(const View& view, std::string_view key, std::size_t position) {
  const json::Json* value = view.get(key, position);
  if (value == nullptr) return fail(json::missing_field(key));
  return json::read_string(*value);
}

}  // namespace

Result<ChangeEventWire> read_change_event(const json::Json& value) {
  const auto view = CORVENLY_TRY(View::open(value, kEventRecord));
  // Every field of an event is required, so the array form must have exactly four elements.
  if (view.is_array() && view.array_size() != 4) {
    return fail(json::invalid_length(view.array_size(), "struct ChangeEventWire with 4 elements"));
  }
  ChangeEventWire event;
  const json::Json* seq = view.get("seq", 0);
  if (seq == nullptr) return fail(json::missing_field("seq"));
  event.seq = CORVENLY_TRY(json::read_u64(*seq));
  event.event_type = CORVENLY_TRY(required_string(view, "event_type", 1));
  event.item_id = CORVENLY_TRY(required_string(view, "item_id", 2));
  event.timestamp = CORVENLY_TRY(required_string(view, "timestamp", 3));
  return event;
}

Result<ChangesFeedPage> read_changes_feed_page(const json::Json& value) {
  const auto view = CORVENLY_TRY(View::open(value, kPageRecord));
  // Page fields may be absent, so a shorter array is accepted and the rest keep their defaults;
  // only extra elements are refused.
  if (view.is_array() && view.array_size() > 4) {
    return fail(json::invalid_length(view.array_size(), "struct ChangesFeedPage with 4 elements"));
  }
  ChangesFeedPage page;
  if (const json::Json* events = view.get("events", 0)) {
    if (!events->is_array()) return fail(json::invalid_type(json::describe(*events), "a sequence"));
    page.events.reserve(events->size());
    for (const auto& element : *events) {
      // One bad event must not block the feed: it is counted and the page goes on. The count
      // travels through the plan into the commit report.
      auto event = read_change_event(element);
      if (event) {
        page.events.push_back(std::move(*event));
      } else {
        ++page.skipped_events;
      }
    }
  }
  page.cursor = CORVENLY_TRY(json::read_optional_string(view.get("cursor", 1)));
  if (const json::Json* expired = view.get("cursor_expired", 2)) {
    page.cursor_expired = CORVENLY_TRY(json::read_bool(*expired));
  }
  // No step uses it, so a value that does not read (negative, fractional,
  // past 2^64, another type) is taken as none rather than refuse the page.
  if (const json::Json* oldest = view.get("oldest_retained_seq", 3); oldest && !oldest->is_null()) {
    if (auto seq = json::read_u64(*oldest)) page.oldest_retained_seq = *seq;
  }
  return page;
}

const json::Shape& changes_feed_page_shape() {
  // Built once, at the first call, and shared by reference afterwards.
  static const json::Shape shape = json::Shape::record({
      {"events", json::Shape::list(json::Shape::record(
                     {{"seq"}, {"event_type"}, {"item_id"}, {"timestamp"}}))},
      {"cursor"},
      {"cursor_expired"},
      // "oldest_retained_seq" is read leniently: given twice, its later
      // value stands.
  });
  return shape;
}

SyncPlan plan_changes_page(const ChangesFeedPage& page) {
  SyncPlan plan;
  if (page.cursor_expired) {
    // An expired cursor makes the events useless as a difference, so they are dropped and the plan
    // carries no ids and no next cursor.
    plan.requires_full_reconcile = true;
    return plan;
  }
  // Item ids in first-seen order, each with the type of its latest event
  // and whether any event of it was a deletion.
  struct Folded {
    // These views point into the page's events, which outlive the fold; the ids are copied into
    // the plan at the end.
    std::string_view item_id;
    std::string_view latest;
    bool deleted = false;
  };
  std::vector<Folded> folded;
  std::unordered_map<std::string_view, std::size_t> position;
  folded.reserve(page.events.size());
  position.reserve(page.events.size());
  for (const auto& event : page.events) {
    // folded.size() is the slot a new item is about to get, so the map and the vector stay in
    // step. For a known id the map keeps the old slot.
    const auto [it, inserted] = position.try_emplace(event.item_id, folded.size());
    if (inserted) folded.push_back({event.item_id, {}, false});
    Folded& item = folded[it->second];
    // Events are taken in page order, so the last one wins while a deletion seen earlier stays
    // remembered.
    item.latest = event.event_type;
    item.deleted = item.deleted || event.event_type == kItemDeleted;
  }
  for (const auto& item : folded) {
    // Take a deleted, b deleted, then b changed: a ends as a deletion, and b is fresh, its old
    // copy to be replaced rather than updated. An item with no deletion enters neither list and is
    // written only if it was hydrated.
    if (item.latest == kItemDeleted) {
      plan.delete_ids.emplace_back(item.item_id);
    } else if (item.deleted) {
      plan.fresh_ids.emplace_back(item.item_id);
    }
  }
  // The last event's number, not the largest: the page is taken to be in order. An empty page
  // leaves it unset.
  if (!page.events.empty()) plan.last_seq = page.events.back().seq;
  plan.next_cursor = page.cursor;
  plan.skipped_events = page.skipped_events;
  return plan;
}

json::OrderedJson to_json(const SyncCommitReport& report) {
  json::OrderedJson out = json::OrderedJson::object();
  out["upserted_count"] = report.upserted_count;
  out["deleted_count"] = report.deleted_count;
  out["committed_cursor"] = json::optional_to_json(report.committed_cursor);
  out["requires_full_reconcile"] = report.requires_full_reconcile;
  out["skipped_count"] = report.skipped_count;
  return out;
}

std::string write_sync_commit_report(const SyncCommitReport& report) {
  return json::dump(to_json(report));
}

namespace {

// The bytes of text an item brings to the store.
std::size_t text_bytes(const db::LocalLibraryItem& item) {
  // Only string fields are summed, and an absent optional adds nothing. The total decides where
  // SyncApply cuts a batch, so a new large text field belongs in one of these lists.
  std::size_t bytes = 0;
  for (const std::string* text : {&item.id, &item.user_id, &item.source_type, &item.url, &item.guid, &item.title,
                                  &item.custody_state, &item.processing_depth, &item.visual_map_status,
                                  &item.marks_status, &item.saved_at, &item.updated_at}) {
    bytes += text->size();
  }
  for (const std::optional<std::string>* text :
       {&item.author, &item.excerpt, &item.content, &item.summary, &item.transcript, &item.space_id, &item.notes,
        &item.visual_map, &item.marks_json, &item.audio_status, &item.audio_path, &item.source_sha256,
        &item.fingerprint}) {
    if (*text) bytes += (*text)->size();
  }
  return bytes;
}

}  // namespace

SyncApply::SyncApply(const SyncPlan& plan, const std::vector<db::LocalLibraryItem>& hydrated_items,
                     std::string_view user_id, std::string_view now, ItemSource source)
    : plan_(plan),
      items_(hydrated_items),
      user_id_(user_id),
      now_(now),
      source_(source),
      stage_(plan.requires_full_reconcile ? Stage::Reconcile : Stage::Deletions) {
  report_.skipped_count = plan.skipped_events;
  // The sets answer id lookups while items are batched. deleted_ stays as it is, while fresh_
  // shrinks as replacements are written.
  deleted_.insert(plan.delete_ids.begin(), plan.delete_ids.end());
  fresh_.insert(plan.fresh_ids.begin(), plan.fresh_ids.end());
}

// Does one bounded piece of work and returns, so a caller can do other things between steps.
// Progress is recorded only after the store call succeeds, so after an error the position still
// points at the work not done.
Result<void> SyncApply::step(db::LocalDatabase& store) {
  switch (stage_) {
    case Stage::Reconcile:
      // Clears the stored cursor and ends: no deletion or item of this plan is applied, and the
      // report asks for a full reconcile.
      CORVENLY_TRY_VOID(store.set_change_cursor(user_id_, std::nullopt, std::nullopt, now_));
      report_.requires_full_reconcile = true;
      stage_ = Stage::Done;
      return ok();
    case Stage::Deletions: {
      const std::size_t end = std::min(plan_.delete_ids.size(), next_ + kApplyBatchItems);
      for (; next_ < end; ++next_) {
        // Counted only when the store reports a removal, so an id it never held does not raise the
        // count.
        if (CORVENLY_TRY(store.delete_library_item(user_id_, plan_.delete_ids[next_]))) ++report_.deleted_count;
      }
      // Also true at once for an empty list; that step then only moves on to the items. next_ is
      // reused as the index into items_, hence the reset.
      if (next_ == plan_.delete_ids.size()) {
        stage_ = Stage::Items;
        next_ = 0;
      }
      return ok();
    }
    case Stage::Items: {
      // A deletion that comes last in the page holds: an item the page
      // deleted is not written back, whatever the hydrate brought of it.
      std::vector<const db::LocalLibraryItem*> batch;
      std::vector<std::string_view> replaced;
      std::size_t end = next_;
      // The limit counts items taken, not items looked at, so skipped deletions do not use up the
      // batch.
      for (std::size_t bytes = 0; end < items_.size() && batch.size() < kApplyBatchItems; ++end) {
        const db::LocalLibraryItem& item = items_[end];
        if (deleted_.contains(item.id)) continue;
        bytes += text_bytes(item);
        // An item larger than the byte limit still goes through, alone in its batch, or the loop
        // would never get past it. Two items of 60% of the limit each make two batches: the second
        // brings the sum to 120% and waits for the next step.
        if (bytes > kApplyBatchBytes && !batch.empty()) break;
        batch.push_back(&item);
        // The deleted copy goes with the first new version, in its
        // transaction: when that is not written, the copy still shows.
        if (fresh_.contains(item.id) && std::find(replaced.begin(), replaced.end(), item.id) == replaced.end()) {
          replaced.push_back(item.id);
        }
      }
      // Empty when every item left was deleted by the page; nothing is written, but the position
      // still advances.
      if (!batch.empty()) {
        db::LocalDatabase::ItemWrite how;
        how.replaced = replaced;
        how.owner = user_id_;
        // Only items from an ItemRead source ask the store to keep a newer copy it already has.
        how.keep_newer = source_ == ItemSource::ItemRead;
        const auto written = CORVENLY_TRY(store.write_library_items(batch, how));
        // Dropped only after the write succeeded. If a later batch repeats the id, it must not be
        // replaced again as if the old copy were still there.
        for (const std::string_view id : replaced) fresh_.erase(id);
        for (std::size_t i = 0; i < batch.size(); ++i) {
          // An answer that repeats an item writes it again, counted once.
          if (written[i] && written_.insert(batch[i]->id).second) ++report_.upserted_count;
        }
      }
      // end may lie past skipped items, so the next step does not look at them again.
      next_ = end;
      if (next_ == items_.size()) stage_ = Stage::Cursor;
      return ok();
    }
    case Stage::Cursor:
      // Without a new cursor the stored one is left untouched and reported as the committed one.
      if (plan_.next_cursor) {
        CORVENLY_TRY_VOID(store.set_change_cursor(user_id_, plan_.next_cursor, plan_.last_seq, now_));
        report_.committed_cursor = plan_.next_cursor;
      } else {
        report_.committed_cursor = CORVENLY_TRY(store.get_change_cursor(user_id_));
      }
      stage_ = Stage::Done;
      return ok();
    case Stage::Done:
      return ok();
  }
  return ok();
}

Result<SyncCommitReport> apply_sync_batch(db::LocalDatabase& store, std::string_view user_id,
                                          const SyncPlan& plan,
                                          const std::vector<db::LocalLibraryItem>& hydrated_items,
                                          std::string_view now, ItemSource source) {
  // Runs all steps in one go. An error stops before the cursor is committed, but batches already
  // written stay in the store.
  SyncApply apply(plan, hydrated_items, user_id, now, source);
  while (!apply.done()) CORVENLY_TRY_VOID(apply.step(store));
  return apply.report();
}

}  // namespace corvenly::sync
