/*
 * Reads the page's JSON into a VaultDocument and turns the write and remove reports back into
 * JSON. Reading goes field by field and stops at the first failure, so the caller gets either a
 * whole document or an error.
 */
#include "vault/records.hpp"

namespace corvenly::vault {
namespace {

constexpr std::string_view kExpecting = "struct VaultDocument";
constexpr std::string_view kExpectingArray = "struct VaultDocument with 8 elements";

template <class T>
json::OrderedJson array_of(const std::vector<T>& items) {
  // Starting from array() makes an empty list come out as [].
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

Result<VaultDocument> VaultDocument::from_json(const json::Json& value) {
  const auto view = CORVENLY_TRY(json::RecordView<json::Json>::open(value, kExpecting));
  // Positions 0 to 5 must be present, while 6 and 7 are optional: 6 elements end at "markdown",
  // and 5 or 9 are refused before a field is read.
  if (view.is_array() && (view.array_size() < 6 || view.array_size() > 8)) {
    return fail(json::invalid_length(view.array_size(), kExpectingArray));
  }
  // An absent field's error names the key; a present one of the wrong type fails in read_string
  // instead.
  const auto required = [&](std::string_view key, std::size_t position) -> Result<std::string> {
    const json::Json* field = view.get(key, position);
    if (field == nullptr) return fail(json::missing_field(key));
    return json::read_string(*field);
  };
  VaultDocument out;
  out.item_id = CORVENLY_TRY(required("item_id", 0));
  out.kind = CORVENLY_TRY(required("kind", 1));
  out.title = CORVENLY_TRY(required("title", 2));
  out.space_id = CORVENLY_TRY(json::read_optional_string(view.get("space_id", 3)));
  out.space_name = CORVENLY_TRY(json::read_optional_string(view.get("space_name", 4)));
  out.markdown = CORVENLY_TRY(required("markdown", 5));
  if (const json::Json* a = view.get("annotations", 6); a != nullptr && !a->is_null()) {
    // The value is kept whole, whatever its type, so its nesting is checked before the copy, and a
    // failure rejects the document.
    CORVENLY_TRY_VOID(json::check_depth(*a));
    out.annotations = *a;
  }
  out.fingerprint = CORVENLY_TRY(json::read_optional_string(view.get("fingerprint", 7)));
  return out;
}

const json::Shape& VaultDocument::shape() {
  // Built once, on the first call. Keys stand in the order of from_json's positions 0 to 7, so
  // change both together.
  static const json::Shape shape =
      json::Shape::record({{"item_id"}, {"kind"}, {"title"}, {"space_id"}, {"space_name"},
                           {"markdown"}, {"annotations"}, {"fingerprint"}});
  return shape;
}

std::string annotation_sidecar_text(const json::Json& annotations) {
  return json::dump_pretty(annotations);
}

json::OrderedJson VaultWriteReport::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["written"] = written;
  out["unchanged"] = unchanged;
  out["left_edited"] = array_of(left_edited);
  out["left_existing"] = array_of(left_existing);
  out["errors"] = array_of(errors);
  return out;
}

json::OrderedJson VaultRemoveReport::to_json() const {
  // Zero counts and empty lists are written too, so the keys are the same for each report.
  json::OrderedJson out = json::OrderedJson::object();
  out["removed"] = removed;
  out["left_edited"] = array_of(left_edited);
  out["errors"] = array_of(errors);
  return out;
}

}  // namespace corvenly::vault
