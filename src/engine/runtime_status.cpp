/*
 * Turns engine records into JSON text in one of two ways. The status and the fingerprints are
 * first built as an ordered tree and then dumped, while the library and search pages are written
 * piece by piece into a string, with no tree for the page. Nothing is kept between calls.
 */
#include "engine/runtime_status.hpp"

#include "common/json_writer.hpp"

namespace corvenly::engine {

json::OrderedJson to_json(const DesktopRuntimeStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["version"] = status.version;
  out["build_number"] = status.build_number;
  out["product_name"] = status.product_name;
  out["environment"] = status.environment;
  out["hardware"] = models::to_json(status.hardware);
  out["vault"] = status.vault.to_json();
  out["model_packs"] = models::to_json(status.model_packs);
  // Assigned even without a cursor, so the key stays in the object.
  out["sync_cursor"] = json::optional_to_json(status.sync_cursor);
  out["pending_outbox_count"] = status.pending_outbox_count;
  out["local_item_count"] = status.local_item_count;
  out["intake"] = db::intake_status_to_json(status.intake);
  return out;
}

std::string write_runtime_status(const DesktopRuntimeStatus& status) {
  return json::dump(to_json(status));
}

std::string write_library_page(const LibraryPage& page) {
  std::string text;
  // The writer fills `text`, which is whole only once the outer object is ended.
  json::Writer out(text);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const auto& item : page.items) db::write_library_item(out, item);
  out.end_array();
  out.key("total");
  // Not the size of `items`: 2 items out of a list of 50 give "total":50.
  out.unsigned_integer(page.total);
  out.end_object();
  return text;
}

std::string write_search_page(const db::LocalDatabase::SearchPage& page) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("items");
  out.begin_array();
  for (const auto& item : page.items) db::write_library_item(out, item);
  out.end_array();
  out.key("has_more");
  out.boolean(page.more);
  out.end_object();
  return text;
}

json::OrderedJson to_json(const MirrorFingerprint& fingerprint) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = fingerprint.id;
  out["fingerprint"] = json::optional_to_json(fingerprint.fingerprint);
  return out;
}

std::string write_mirror_fingerprints(const std::vector<MirrorFingerprint>& fingerprints) {
  // Begun as an array, so no fingerprints give [].
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& fingerprint : fingerprints) out.push_back(to_json(fingerprint));
  return json::dump(out);
}

}  // namespace corvenly::engine
