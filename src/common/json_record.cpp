/*
 * Turns JSON text into a value tree and reads typed fields out of such trees, with failures worded
 * for the person who wrote the text. Parsing repairs lone surrogates, then lets the library's
 * event parser drive a builder that grows the tree in place and records why it stopped: a repeated
 * key, too much nesting or bad syntax. A Shape describes which keys a reader looks at, so that a
 * repeated key can be refused where it would matter and let pass elsewhere. Readers open a record,
 * look fields up by name or position, and pass what they find to the typed read functions.
 */
#include "common/json_record.hpp"

#include <limits>
#include <optional>
#include <vector>

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace corvenly::json {
namespace {

// The value of one hexadecimal digit, or -1.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `at`, or -1.
int code_unit_at(std::string_view text, std::size_t at) {
  // With fewer than four characters left the answer is -1, so the loop stays inside the text; `at`
  // may equal the text's size.
  if (at + 4 > text.size()) return -1;
  int unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const int digit = hex_digit(text[i]);
    if (digit < 0) return -1;
    // Most significant digit first: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233. Four digits
    // give at most 65535, so -1 cannot be mistaken for a unit.
    unit = unit * 16 + digit;
  }
  return unit;
}

// The -1 of a malformed escape falls in neither range, so it is never taken for a surrogate.
bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text with every escape of a surrogate code unit (backslash, 'u', four
// hex digits) that is not half of a pair made the escape of U+FFFD (the
// same length), or none when it has no such escape.
// JavaScript's JSON.stringify writes a string cut through a pair that way;
// UTF-8 has no form for it.
std::optional<std::string> replace_lone_surrogates(std::string_view text) {
  // Stays empty until the first replacement, so text that needs no repair is not copied.
  std::optional<std::string> out;
  std::size_t at = text.find('\\');
  while (at != std::string_view::npos && at + 1 < text.size()) {
    if (text[at + 1] != 'u') {
      // Any other escape is two characters ("\\" among them).
      at = text.find('\\', at + 2);
      continue;
    }
    const int unit = code_unit_at(text, at + 2);
    // The first character after the escape. It can lie past the end when the digits are cut short,
    // but then `unit` is -1 and the search below goes on from `at + 2` instead.
    const std::size_t next = at + 6;
    bool lone = is_low_surrogate(unit);
    if (is_high_surrogate(unit)) {
      const bool paired = next + 1 < text.size() && text[next] == '\\' && text[next + 1] == 'u' &&
                          is_low_surrogate(code_unit_at(text, next + 2));
      if (paired) {
        at = text.find('\\', next + 6);
        continue;
      }
      lone = true;
    }
    if (lone) {
      // The search goes on in `text` while the changes go to the copy. That works because six
      // characters replace six, so a position in one is the same position in the other.
      if (!out) out.emplace(text);
      out->replace(at, 6, "\\uFFFD");
    }
    // A malformed escape is left to the parser, which refuses it.
    at = text.find('\\', unit < 0 ? at + 2 : next);
  }
  return out;
}

// Builds the value from the parser's events in one pass, judging each key
// given twice by its place. nlohmann's own callback parser rescans the
// enclosing container at the end of every nested object, which makes a long
// array of objects quadratic; this builder never looks back.
template <class J>
class StrictBuilder {
 public:
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;
  using object_t = typename J::object_t;
  using array_t = typename J::array_t;

  // A null rule refuses every repeated key down to kMaxDepth. The rule is held by pointer, so it
  // has to outlive the builder.
  StrictBuilder(const DuplicateRule* rule, Depth depth) : rule_(rule), depth_(depth) {}

  // The parser calls these by name, and a false answer stops it. Plain values never stop it;
  // key(), open() and parse_error() can, and each records its reason first, which parse_impl()
  // reads afterwards.
  bool null() { return put(J(nullptr)); }
  bool boolean(bool value) { return put(J(value)); }
  bool number_integer(number_integer_t value) { return put(J(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(J(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(J(value)); }
  bool string(string_t& value) { return put(J(std::move(value))); }
  bool binary(binary_t& value) { return put(J(std::move(value))); }
  bool start_object(std::size_t) { return open(J(nlohmann::json::value_t::object)); }
  bool start_array(std::size_t) { return open(J(nlohmann::json::value_t::array)); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // Enters the member with a null value before its value is known, then points the frame at it for
  // place() to fill. From here on the key is read through `it->first`, since `name` may have been
  // moved from even when nothing was inserted.
  bool key(string_t& name) {
    Frame& top = frames_.back();
    auto& members = top.node->template get_ref<object_t&>();
    auto [it, inserted] = members.emplace(std::move(name), J());
    top.slot = &it->second;
    top.key = &it->first;
    // frames_.size() is the depth of the object that holds the key, 1 for the root, so a repeat at
    // kMaxDepth is still judged. Under Depth::FromRoot open() lets nothing deeper in, so the limit
    // matters for the other mode.
    if (!inserted) {
      // Deeper than any reader reads a record (see Depth::AtReader), a
      // key given twice keeps its later value.
      if (frames_.size() <= kMaxDepth && (rule_ == nullptr || (*rule_)(path_of_top(), it->first))) {
        duplicate_ = it->first;
        return false;
      }
      // Not refused: the later value replaces the earlier one.
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    syntax_error_ = error.what();
    return false;
  }

  J& root() { return root_; }
  const std::optional<std::string>& duplicate() const { return duplicate_; }
  bool too_deep() const { return too_deep_; }
  const std::optional<std::string>& syntax_error() const { return syntax_error_; }

 private:
  // Points into the tree under root_ and owns nothing. The pointers hold because only the
  // innermost container grows: an outer array or object gets no new element until the inner ones
  // are closed, and a member's slot is set anew by each key.
  struct Frame {
    J* node = nullptr;                  // the container being filled
    J* slot = nullptr;                  // objects: the member the next value goes to
    const string_t* key = nullptr;      // objects: that member's key
  };

  // Where the next value goes: the root, the end of an array, or the member
  // named by the last key.
  J* place(J&& value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      auto& elements = top.node->template get_ref<array_t&>();
      elements.push_back(std::move(value));
      // Taken after the push, which may have moved the array's elements.
      return &elements.back();
    }
    *top.slot = std::move(value);
    return top.slot;
  }

  bool put(J&& value) {
    place(std::move(value));
    return true;
  }

  bool open(J&& container) {
    // frames_.size() counts the containers already open, so kMaxDepth nested containers pass and
    // the next one is refused, the same limit as in check_depth().
    if (depth_ == Depth::FromRoot && frames_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    // The empty container goes into the tree first and is filled there through `node`, so closing
    // it has nothing left to move.
    J* node = place(std::move(container));
    frames_.push_back(Frame{node, nullptr, nullptr});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The path of the innermost container: each enclosing container's current
  // step. Built only when a key repeats.
  std::vector<PathStep> path_of_top() const {
    std::vector<PathStep> path;
    // The innermost frame is left out, as the rule gets the repeated key separately. In
    // {"a":[{"b":1,"b":2}]} three frames are open and the path is key "a", then position 0.
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.node->is_array()) {
        // place() has already appended the element being filled, so the array is not empty and its
        // last index is the current one.
        path.push_back(PathStep{true, {}, f.node->size() - 1});
      } else {
        // The key is set here: a container inside an object opens only after key() has named its
        // member.
        path.push_back(PathStep{false, *f.key, 0});
      }
    }
    return path;
  }

  const DuplicateRule* rule_;
  const Depth depth_;
  J root_;
  std::vector<Frame> frames_;
  std::optional<std::string> duplicate_;
  bool too_deep_ = false;
  std::optional<std::string> syntax_error_;
};

template <class J>
Result<J> parse_impl(std::string_view original, const DuplicateRule* rule, Depth depth = Depth::FromRoot) {
  // Has to live as long as `text`, which may view it. The repair keeps the length, so byte
  // positions in the parser's messages also fit the original.
  const std::optional<std::string> repaired = replace_lone_surrogates(original);
  const std::string_view text = repaired ? std::string_view(*repaired) : original;
  StrictBuilder<J> builder(rule, depth);
  try {
    const bool complete = J::sax_parse(text.begin(), text.end(), &builder);
    // The builder's own reasons come before the bare false of the parser, which says only that it
    // stopped.
    if (builder.duplicate()) return fail(duplicate_field(*builder.duplicate()));
    if (builder.too_deep()) return fail("recursion limit exceeded");
    if (builder.syntax_error()) return fail(*builder.syntax_error());
    if (!complete) return fail("incomplete JSON value");
    return std::move(builder.root());
  } catch (const nlohmann::json::exception& e) {
    // Takes the library's exceptions only; others, such as std::bad_alloc, go on to the caller.
    return fail(e.what());
  }
}

template <class J>
std::string dump_impl(const J& value, int indent) {
  std::string out;
  // Any indent of 0 or less is handed on as 0, so the -1 used for compact text and 0 mean the
  // same.
  Writer(out).value(value, indent > 0 ? indent : 0);
  return out;
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse_impl<Json>(text, nullptr); }
Result<OrderedJson> parse_ordered(std::string_view text) {
  return parse_impl<OrderedJson>(text, nullptr);
}
Result<Json> parse(std::string_view text, const DuplicateRule& refuse, Depth depth) {
  return parse_impl<Json>(text, &refuse, depth);
}

Result<void> check_depth(const Json& value) {
  // Iterative: the value may nest far deeper than a stack would take.
  std::vector<std::pair<const Json*, std::size_t>> open{{&value, 1}};
  while (!open.empty()) {
    // A copy, not a reference: the entry is popped next, and the pushes below may move the
    // vector's storage.
    const auto [at, depth] = open.back();
    open.pop_back();
    if (!at->is_structured()) continue;
    // The root counts as depth 1, so a container at exactly kMaxDepth passes. A plain value adds
    // no depth.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    for (const auto& element : *at) {
      if (element.is_structured()) open.emplace_back(&element, depth + 1);
    }
  }
  return ok();
}

struct Shape::Node {
  enum class Kind { Record, List, Map } kind;
  std::vector<Field> fields;       // records: positional fields, then object-only ones
  std::size_t positional = 0;      // records: how many of `fields` have a position
  Shape element;                   // lists and maps
};

Shape Shape::record(std::vector<Field> fields) { return record(std::move(fields), {}); }

Shape Shape::record(std::vector<Field> fields, std::vector<Field> object_only) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::Record;
  // Counted before `fields` is moved away and before the object-only fields are appended behind
  // the positional ones.
  node->positional = fields.size();
  node->fields = std::move(fields);
  for (auto& field : object_only) node->fields.push_back(std::move(field));
  return Shape(std::move(node));
}

Shape Shape::list(Shape element) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::List;
  node->element = std::move(element);
  return Shape(std::move(node));
}

Shape Shape::map(Shape value) {
  auto node = std::make_shared<Node>();
  node->kind = Node::Kind::Map;
  node->element = std::move(value);
  return Shape(std::move(node));
}

// Goes one level down, or answers null where nothing is read. The pointer leads into this shape's
// node, so it must not outlive it.
const Shape* Shape::step(const PathStep& step) const {
  if (!node_) return nullptr;
  switch (node_->kind) {
    case Node::Kind::Record:
      if (step.in_array) {
        // With two positional fields and one object-only, position 1 finds the second field and
        // position 2 finds none, though `fields` holds three. A step by name searches all three.
        return step.position < node_->positional ? &node_->fields[step.position].shape : nullptr;
      }
      for (const auto& field : node_->fields) {
        if (field.name == step.key) return &field.shape;
      }
      return nullptr;
    case Node::Kind::List:
      // The position itself is ignored: all elements of a list share one shape, as do all values
      // of a map.
      return step.in_array ? &node_->element : nullptr;
    case Node::Kind::Map:
      return step.in_array ? nullptr : &node_->element;
  }
  return nullptr;
}

bool Shape::reads(std::span<const PathStep> path, std::string_view key) const {
  const Shape* at = this;
  for (const auto& s : path) {
    at = at->step(s);
    if (at == nullptr) return false;
  }
  // An empty path means this shape itself. Keys of a map are not fields, so a repeat there is not
  // refused: with `tags` a map, {"tags":{"x":1,"x":2}} parses and x is 2.
  if (!at->node_ || at->node_->kind != Node::Kind::Record) return false;
  for (const auto& field : at->node_->fields) {
    if (field.name == key) return true;
  }
  return false;
}

Result<Json> parse(std::string_view text, const Shape& shape) {
  // Captures `shape` by reference, which is enough because the rule is used only until
  // parse_impl() returns.
  const DuplicateRule rule = [&shape](std::span<const PathStep> path, std::string_view key) {
    return shape.reads(path, key);
  };
  return parse_impl<Json>(text, &rule);
}

std::string dump(const Json& value) { return dump_impl(value, -1); }
std::string dump(const OrderedJson& value) { return dump_impl(value, -1); }
std::string dump_pretty(const Json& value) { return dump_impl(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_impl(value, 2); }

template <class J>
std::string describe(const J& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.template get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + dump_impl(value, -1) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + dump_impl(value, -1) + "`";
    case nlohmann::json::value_t::string:
      return "string " + dump_impl(value, -1);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    // Reached by the library's remaining kinds, binary and discarded values.
    default:
      return "value";
  }
}

std::string invalid_type(std::string_view kind, std::string_view expected) {
  return "invalid type: " + std::string(kind) + ", expected " + std::string(expected);
}
std::string invalid_value(std::string_view kind, std::string_view expected) {
  return "invalid value: " + std::string(kind) + ", expected " + std::string(expected);
}
std::string invalid_length(std::size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}
std::string duplicate_field(std::string_view name) {
  return "duplicate field `" + std::string(name) + "`";
}

template <class J>
Result<std::string> read_string(const J& value) {
  if (!value.is_string()) return fail(invalid_type(describe(value), "a string"));
  return value.template get<std::string>();
}

template <class J>
Result<bool> read_bool(const J& value) {
  if (!value.is_boolean()) return fail(invalid_type(describe(value), "a boolean"));
  return value.template get<bool>();
}

template <class J>
Result<std::int64_t> read_i64(const J& value) {
  // Must come before the test for integers, which is true of unsigned values too; converted there,
  // 9223372036854775808 would turn negative instead of being refused.
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(invalid_value(describe(value), "i64"));
    }
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return fail(invalid_type(describe(value), "i64"));
}

template <class J>
Result<std::uint64_t> read_u64(const J& value) {
  if (value.is_number_unsigned()) return value.template get<std::uint64_t>();
  // Only signed values get here. A negative one is an invalid value, not an invalid type, since it
  // is still an integer.
  if (value.is_number_integer()) {
    const auto i = value.template get<std::int64_t>();
    if (i < 0) return fail(invalid_value(describe(value), "u64"));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(describe(value), "u64"));
}

template <class J>
Result<std::uint32_t> read_u32(const J& value) {
  // True for signed and unsigned alike, but not for floats, so 1.0 is refused as the wrong type.
  // 4294967295 passes, while 4294967296 and -1 are refused as values.
  if (!value.is_number_integer()) return fail(invalid_type(describe(value), "u32"));
  if (value.is_number_unsigned()) {
    const auto u = value.template get<std::uint64_t>();
    if (u > std::numeric_limits<std::uint32_t>::max()) {
      return fail(invalid_value(describe(value), "u32"));
    }
    return static_cast<std::uint32_t>(u);
  }
  const auto i = value.template get<std::int64_t>();
  if (i < 0 || i > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) {
    return fail(invalid_value(describe(value), "u32"));
  }
  return static_cast<std::uint32_t>(i);
}

template <class J>
Result<double> read_f64(const J& value) {
  // Integers are accepted as well; one beyond 2^53 may be rounded to the nearest double.
  if (!value.is_number()) return fail(invalid_type(describe(value), "f64"));
  return value.template get<double>();
}

template <class J>
Result<std::optional<std::string>> read_optional_string(const J* value) {
  // An absent field, which RecordView::get() gives as null, and an explicit JSON null both succeed
  // with no string. Any other type but a string fails.
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto s = read_string(*value);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

template <class J>
Result<RecordView<J>> RecordView<J>::open(const J& value, std::string_view expecting) {
  // A record may be written as an object or as an array of its fields in order. The view keeps a
  // pointer to `value`, which has to outlive it.
  if (!value.is_object() && !value.is_array()) {
    return fail(invalid_type(describe(value), expecting));
  }
  return RecordView(&value);
}

template <class J>
const J* RecordView<J>::get(std::string_view key, std::size_t position) const {
  if (value_->is_array()) {
    // An array shorter than the record leaves its later fields absent, and the key plays no part.
    return position < value_->size() ? &(*value_)[position] : nullptr;
  }
  return get(key);
}

template <class J>
const J* RecordView<J>::get(std::string_view key) const {
  // For fields without a position: in a record written as an array they count as absent.
  if (!value_->is_object()) return nullptr;
  const auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

#define CORVENLY_JSON_INSTANTIATE(J)                                        \
  template std::string describe<J>(const J&);                               \
  template Result<std::string> read_string<J>(const J&);                    \
  template Result<bool> read_bool<J>(const J&);                             \
  template Result<std::int64_t> read_i64<J>(const J&);                      \
  template Result<std::uint64_t> read_u64<J>(const J&);                     \
  template Result<std::uint32_t> read_u32<J>(const J&);                     \
  template Result<double> read_f64<J>(const J&);                            \
  template Result<std::optional<std::string>> read_optional_string<J>(const J*); \
  template class RecordView<J>;

// The templates are defined here, not in the header, so other sources can link only against the
// types listed; a further JSON type needs its own entry.
CORVENLY_JSON_INSTANTIATE(Json)
CORVENLY_JSON_INSTANTIATE(OrderedJson)

}  // namespace corvenly::json
