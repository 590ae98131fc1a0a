#pragma once
// The one strict JSON record reader and writer.
//
// Reading: `parse` refuses a key given twice in one object ("duplicate field
// `k`"), anywhere or only where a record reads it (a Shape), and nesting
// deeper than 128 ("recursion limit exceeded"), counted from the root or,
// for a call's arguments, from each value a reader reads whole
// (check_depth). The escape of a lone UTF-16 surrogate reads as U+FFFD.
// It takes time linear in the text. A record is an object or a positional
// array whose elements follow the fields' declaration order. Integers are
// never taken from floats. Error texts follow one pattern:
//   invalid type: <kind>, expected <what>
//   invalid value: <kind>, expected <what>
//   invalid length <n>, expected <what>
//   missing field `<name>`
//   duplicate field `<name>`
// Writing: through the one json::Writer (common/json_writer.hpp); records
// write their fields with it in declaration order, or as ordered_json;
// generic values are json (sorted keys); every dump replaces invalid UTF-8
// and never throws.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace corvenly::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxDepth = 128;

Result<Json> parse(std::string_view text);
Result<OrderedJson> parse_ordered(std::string_view text);

// Where nesting deeper than kMaxDepth is refused: by the parse, counted from
// the root; or by the reader of each value read whole, counted from that
// value (check_depth), so one deep value fails only the record that holds
// it. The value is built without recursion at any depth.
enum class Depth { FromRoot, AtReader };
// "recursion limit exceeded" when the value nests deeper than kMaxDepth,
// counted from itself (a scalar is depth 0, [] depth 1). For a reader that
// keeps or writes a value whole.
Result<void> check_depth(const Json& value);

// One step from the root to a value: an object member or an array position.
struct PathStep {
  bool in_array = false;
  std::string key;           // object member (in_array false)
  std::size_t position = 0;  // array element (in_array true)
};
// Says whether a key given twice in the object at `path` is refused; a key
// that is not refused keeps its later value.
// Deeper than kMaxDepth the rule is not asked, and the later value is kept.
using DuplicateRule =
    std::function<bool(std::span<const PathStep> path, std::string_view key)>;
Result<Json> parse(std::string_view text, const DuplicateRule& refuse, Depth depth = Depth::FromRoot);

// What a reader reads of a value, so that only a key it reads is refused
// when given twice; any other key given twice is ignored like an unknown key
// (its later value is kept).
class Shape {
 public:
  struct Field;
  // A value read whole or not at all (a text, a number, an embedded JSON
  // value): no key inside it is judged.
  Shape() = default;
  // A record: its fields by key (object form) and in order by position
  // (array form); `object_only` keys are read in the object form only.
  static Shape record(std::vector<Field> fields);
  static Shape record(std::vector<Field> fields, std::vector<Field> object_only);
  // An array whose every element is read as `element`.
  static Shape list(Shape element);
  // An object whose keys are free (a repeated one keeps its later value) and
  // whose every value is read as `value`.
  static Shape map(Shape value);

  // True when the reader reads `key` of the object at `path`.
  bool reads(std::span<const PathStep> path, std::string_view key) const;

 private:
  struct Node;
  explicit Shape(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  const Shape* step(const PathStep& step) const;
  std::shared_ptr<const Node> node_;  // none: read whole
};

struct Shape::Field {
  std::string name;
  Shape shape = {};
};

// Refuses a repeated key only where `shape` reads it.
Result<Json> parse(std::string_view text, const Shape& shape);

// Compact output; invalid UTF-8 becomes U+FFFD.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);
// Two-space indented output.
std::string dump_pretty(const Json& value);
std::string dump_pretty(const OrderedJson& value);

// A record field that may be absent: its value, or null.
template <class T>
OrderedJson optional_to_json(const std::optional<T>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"x\"", "sequence", "map".
template <class J>
std::string describe(const J& value);

std::string invalid_type(std::string_view kind, std::string_view expected);
std::string invalid_value(std::string_view kind, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// Strict conversions of one value.
template <class J> Result<std::string> read_string(const J& value);
template <class J> Result<bool> read_bool(const J& value);
template <class J> Result<std::int64_t> read_i64(const J& value);
template <class J> Result<std::uint64_t> read_u64(const J& value);
template <class J> Result<std::uint32_t> read_u32(const J& value);
// Any JSON number as a double.
template <class J> Result<double> read_f64(const J& value);
// Missing (nullptr) or null give nullopt.
template <class J> Result<std::optional<std::string>> read_optional_string(const J* value);

// A view of one record in object or positional-array form.
template <class J>
class RecordView {
 public:
  // Fails with "invalid type: <kind>, expected <expecting>" unless the value
  // is an object or an array.
  static Result<RecordView> open(const J& value, std::string_view expecting);

  bool is_array() const { return value_->is_array(); }
  std::size_t array_size() const { return is_array() ? value_->size() : 0; }
  // The field by key (object form) or by position (array form); nullptr when
  // absent.
  const J* get(std::string_view key, std::size_t position) const;
  const J* get(std::string_view key) const;

 private:
  explicit RecordView(const J* value) : value_(value) {}
  const J* value_;
};

extern template class RecordView<Json>;
extern template class RecordView<OrderedJson>;

}  // namespace corvenly::json
