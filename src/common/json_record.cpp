#include "common/json_record.hpp"

#include <limits>
#include <set>
#include <vector>

#include "common/json_writer.hpp"
#include "common/text.hpp"

namespace corvenly::json {
namespace {

constexpr std::size_t kMaxDepth = 128;

// Tracks where the parser is, so a duplicate key can be judged by its place.
struct Frame {
  bool is_array = false;
  std::size_t count = 0;      // elements finished so far (arrays)
  std::string key;            // member being read (objects)
  std::set<std::string> keys; // members seen (objects)
};

template <class J>
Result<J> parse_impl(std::string_view text, const DuplicateRule* rule) {
  std::vector<Frame> frames;
  std::string duplicate;
  bool too_deep = false;
  auto path_of_top = [&] {
    // The path of the innermost container: each enclosing frame's current step.
    std::vector<PathStep> path;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      const Frame& f = frames[i];
      path.push_back(f.is_array ? PathStep{true, {}, f.count} : PathStep{false, f.key, 0});
    }
    return path;
  };
  auto finish_value = [&] {
    if (!frames.empty() && frames.back().is_array) ++frames.back().count;
  };
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, J& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (!duplicate.empty() || too_deep) return false;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (static_cast<std::size_t>(depth) >= kMaxDepth) {
          too_deep = true;
          return false;
        }
        frames.push_back(Frame{event == E::array_start, 0, {}, {}});
        break;
      case E::object_end:
      case E::array_end:
        if (!frames.empty()) frames.pop_back();
        finish_value();
        break;
      case E::key: {
        const std::string& k = parsed.template get_ref<const std::string&>();
        if (frames.empty()) break;
        Frame& top = frames.back();
        top.key = k;
        if (!top.keys.insert(k).second) {
          const bool refused = rule == nullptr || (*rule)(path_of_top(), k);
          if (refused) {
            duplicate = k;
            return false;
          }
        }
        break;
      }
      case E::value:
        finish_value();
        break;
    }
    return true;
  };
  try {
    J out = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true);
    if (!duplicate.empty()) return fail(duplicate_field(duplicate));
    if (too_deep) return fail("recursion limit exceeded");
    return out;
  } catch (const nlohmann::json::exception& e) {
    if (!duplicate.empty()) return fail(duplicate_field(duplicate));
    if (too_deep) return fail("recursion limit exceeded");
    return fail(e.what());
  }
}

template <class J>
std::string dump_impl(const J& value, int indent) {
  std::string out;
  Writer(out).value(value, indent > 0 ? indent : 0);
  return out;
}

}  // namespace

Result<Json> parse(std::string_view text) { return parse_impl<Json>(text, nullptr); }
Result<OrderedJson> parse_ordered(std::string_view text) {
  return parse_impl<OrderedJson>(text, nullptr);
}
Result<Json> parse(std::string_view text, const DuplicateRule& refuse) {
  return parse_impl<Json>(text, &refuse);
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
  if (value.is_number_integer()) {
    const auto i = value.template get<std::int64_t>();
    if (i < 0) return fail(invalid_value(describe(value), "u64"));
    return static_cast<std::uint64_t>(i);
  }
  return fail(invalid_type(describe(value), "u64"));
}

template <class J>
Result<std::uint32_t> read_u32(const J& value) {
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
  if (!value.is_number()) return fail(invalid_type(describe(value), "f64"));
  return value.template get<double>();
}

template <class J>
Result<std::optional<std::string>> read_optional_string(const J* value) {
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  auto s = read_string(*value);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

template <class J>
Result<RecordView<J>> RecordView<J>::open(const J& value, std::string_view expecting) {
  if (!value.is_object() && !value.is_array()) {
    return fail(invalid_type(describe(value), expecting));
  }
  return RecordView(&value);
}

template <class J>
const J* RecordView<J>::get(std::string_view key, std::size_t position) const {
  if (value_->is_array()) {
    return position < value_->size() ? &(*value_)[position] : nullptr;
  }
  return get(key);
}

template <class J>
const J* RecordView<J>::get(std::string_view key) const {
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

CORVENLY_JSON_INSTANTIATE(Json)
CORVENLY_JSON_INSTANTIATE(OrderedJson)

}  // namespace corvenly::json
