#include "sync/changes_feed.hpp"

#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace corvenly::sync {
namespace {

using View = json::RecordView<json::Json>;

constexpr std::string_view kEventRecord = "struct ChangeEventWire";
constexpr std::string_view kPageRecord = "struct ChangesFeedPage";

Result<std::string> required_string(const View& view, std::string_view key, std::size_t position) {
  const json::Json* value = view.get(key, position);
  if (value == nullptr) return fail(json::missing_field(key));
  return json::read_string(*value);
}

}  // namespace

Result<ChangeEventWire> read_change_event(const json::Json& value) {
  const auto view = CORVENLY_TRY(View::open(value, kEventRecord));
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
  if (view.is_array() && view.array_size() > 4) {
    return fail(json::invalid_length(view.array_size(), "struct ChangesFeedPage with 4 elements"));
  }
  ChangesFeedPage page;
  if (const json::Json* events = view.get("events", 0)) {
    if (!events->is_array()) return fail(json::invalid_type(json::describe(*events), "a sequence"));
    page.events.reserve(events->size());
    for (const auto& element : *events) {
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
  if (const json::Json* oldest = view.get("oldest_retained_seq", 3); oldest && !oldest->is_null()) {
    page.oldest_retained_seq = CORVENLY_TRY(json::read_u64(*oldest));
  }
  return page;
}

const json::Shape& changes_feed_page_shape() {
  static const json::Shape shape = json::Shape::record({
      {"events", json::Shape::list(json::Shape::record(
                     {{"seq"}, {"event_type"}, {"item_id"}, {"timestamp"}}))},
      {"cursor"},
      {"cursor_expired"},
      {"oldest_retained_seq"},
  });
  return shape;
}

SyncPlan plan_changes_page(const ChangesFeedPage& page) {
  SyncPlan plan;
  if (page.cursor_expired) {
    plan.requires_full_reconcile = true;
    return plan;
  }
  // Item ids in first-seen order, each with the type of its latest event
  // and whether any event of it was a deletion.
  struct Folded {
    std::string_view item_id;
    std::string_view latest;
    bool deleted = false;
  };
  std::vector<Folded> folded;
  std::unordered_map<std::string_view, std::size_t> position;
  folded.reserve(page.events.size());
  position.reserve(page.events.size());
  for (const auto& event : page.events) {
    const auto [it, inserted] = position.try_emplace(event.item_id, folded.size());
    if (inserted) folded.push_back({event.item_id, {}, false});
    Folded& item = folded[it->second];
    item.latest = event.event_type;
    item.deleted = item.deleted || event.event_type == kItemDeleted;
  }
  for (const auto& item : folded) {
    if (item.latest == kItemDeleted) {
      plan.delete_ids.emplace_back(item.item_id);
    } else if (item.deleted) {
      plan.fresh_ids.emplace_back(item.item_id);
    }
  }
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
                     std::string_view user_id, std::string_view now)
    : plan_(plan),
      items_(hydrated_items),
      user_id_(user_id),
      now_(now),
      stage_(plan.requires_full_reconcile ? Stage::Reconcile : Stage::Deletions) {
  report_.skipped_count = plan.skipped_events;
}

Result<void> SyncApply::step(db::LocalDatabase& store) {
  switch (stage_) {
    case Stage::Reconcile:
      CORVENLY_TRY_VOID(store.set_change_cursor(user_id_, std::nullopt, std::nullopt, now_));
      report_.requires_full_reconcile = true;
      stage_ = Stage::Done;
      return ok();
    case Stage::Deletions: {
      // A row deleted and saved again in this page goes too, uncounted: the
      // upsert of its new version would keep what that does not bring, and
      // the page may bring none (an item that could not be read).
      const std::size_t deleted = plan_.delete_ids.size();
      const std::size_t total = deleted + plan_.fresh_ids.size();
      const std::size_t end = std::min(total, next_ + kApplyBatchItems);
      for (; next_ < end; ++next_) {
        if (next_ < deleted) {
          if (CORVENLY_TRY(store.delete_library_item(user_id_, plan_.delete_ids[next_]))) ++report_.deleted_count;
        } else {
          (void)CORVENLY_TRY(store.delete_library_item(user_id_, plan_.fresh_ids[next_ - deleted]));
        }
      }
      if (next_ == total) {
        stage_ = Stage::Items;
        next_ = 0;
      }
      return ok();
    }
    case Stage::Items: {
      std::size_t end = next_;
      for (std::size_t bytes = 0; end < items_.size() && end - next_ < kApplyBatchItems; ++end) {
        bytes += text_bytes(items_[end]);
        if (bytes > kApplyBatchBytes && end > next_) break;
      }
      const std::span<const db::LocalLibraryItem> batch(items_.data() + next_, end - next_);
      report_.upserted_count += CORVENLY_TRY(store.upsert_library_items_span(batch));
      next_ = end;
      if (next_ == items_.size()) stage_ = Stage::Cursor;
      return ok();
    }
    case Stage::Cursor:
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
                                          std::string_view now) {
  SyncApply apply(plan, hydrated_items, user_id, now);
  while (!apply.done()) CORVENLY_TRY_VOID(apply.step(store));
  return apply.report();
}

}  // namespace corvenly::sync
