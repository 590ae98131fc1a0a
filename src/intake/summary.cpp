/*
 * Turns the finished result of a pass into the two forms it leaves in: JSON for the page and a
 * small record of counts for the store. Everything here is a plain conversion with no shared
 * state, and the summary is only read. write_summary is to_json followed by a dump, while
 * status_of keeps list sizes and drops the entries.
 */
#include "intake/summary.hpp"

namespace corvenly::intake {
namespace {

// Starting from array() makes an empty list come out as [] and not null.
json::OrderedJson skipped_list(const std::vector<IntakeSkipped>& entries) {
  json::OrderedJson list = json::OrderedJson::array();
  for (const auto& e : entries) {
    json::OrderedJson item = json::OrderedJson::object();
    item["file_name"] = e.file_name;
    item["reason"] = e.reason;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

// OrderedJson keeps insertion order, so the order of these assignments is the order of the keys in
// the text.
json::OrderedJson to_json(const IntakeSummary& summary) {
  json::OrderedJson out = json::OrderedJson::object();
  out["busy"] = summary.busy;
  json::OrderedJson saved = json::OrderedJson::array();
  for (const auto& s : summary.saved) {
    json::OrderedJson item = json::OrderedJson::object();
    item["file_name"] = s.file_name;
    item["item_id"] = s.item_id;
    item["route"] = s.route;
    saved.push_back(std::move(item));
  }
  out["saved"] = std::move(saved);
  out["skipped"] = skipped_list(summary.skipped);
  out["failed"] = skipped_list(summary.failed);
  out["blocked"] = skipped_list(summary.blocked);
  out["waiting"] = summary.waiting;
  out["error"] = json::optional_to_json(summary.error);
  return out;
}

std::string write_summary(const IntakeSummary& summary) { return json::dump(to_json(summary)); }

// The counts are filled by position, so their order must match the fields of db::IntakeStatus.
db::IntakeStatus status_of(const IntakeSummary& summary, const std::string& checked_at) {
  return db::IntakeStatus{checked_at, summary.saved.size(), summary.skipped.size(),
                          summary.failed.size(), summary.blocked.size()};
}

}  // namespace corvenly::intake
