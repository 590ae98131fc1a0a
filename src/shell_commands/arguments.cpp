/*
 * Decodes command arguments lazily: the first key read parses the payload, and later reads use the
 * same tree. The typed readers go through value or optional_value, which find the key, refuse
 * repeated keys that matter inside it and then decode. Failures from these steps get their common
 * wording from invalid().
 */
#include "shell_commands/arguments.hpp"

namespace corvenly::shell_commands {

std::string Arguments::invalid(std::string_view key, std::string_view reason) const {
  std::string out = "invalid args `";
  out.append(key);
  out.append("` for command `");
  out.append(command_);
  out.append("`: ");
  out.append(reason);
  return out;
}

// The pointer returned leads into root_, so it is good only as long as this object lives.
Result<const json::Json*> Arguments::lookup(std::string_view key) {
  if (body_ == CommandRequest::Body::Bytes) {
    std::string reason = "command ";
    reason.append(command_);
    reason.append(" expected a value for key ");
    reason.append(key);
    reason.append(" but the IPC call used a bytes payload");
    return fail(invalid(key, reason));
  }
  if (!parsed_) {
    // Set before parsing, so a payload that fails is not parsed again; each later key reports the
    // stored error under its own name.
    parsed_ = true;
    // Empty text stands for a call without arguments. Keys given twice are
    // noted here and refused only once a read key turns out to be one.
    const json::DuplicateRule note = [this](std::span<const json::PathStep> path,
                                            std::string_view repeated) {
      // The path leads to the object that holds the repeat. {"a":1,"a":2} has an empty path and
      // notes "a" in repeated_; {"a":{"b":1,"b":2}} notes the outer "a" in repeated_inside_.
      if (path.empty()) {
        repeated_.emplace(repeated);
      } else if (!path.front().in_array) {
        repeated_inside_.emplace(path.front().key);
      }
      return false;
    };
    // Depth is judged by the reader of each value, so one deep value fails
    // only what holds it.
    root_ = payload_.empty() ? Result<json::Json>(json::Json::object())
                             : json::parse(payload_, note, json::Depth::AtReader);
  }
  if (!root_) return fail(invalid(key, root_.error()));
  if (!root_->is_object()) return nullptr;
  // Comes before the search, so a repeated key fails even for an optional argument whose kept
  // value is null.
  if (repeated_.contains(key)) return fail(invalid(key, json::duplicate_field(key)));
  const auto it = root_->find(key);
  if (it == root_->end()) return nullptr;
  return &*it;
}

Result<void> Arguments::refuse_repeated_inside(std::string_view key,
                                               const json::Shape& shape) const {
  if (!repeated_inside_.contains(key)) return ok();
  // Rare: parse again, this time refusing what the argument's reader reads.
  const json::DuplicateRule refuse = [&](std::span<const json::PathStep> path,
                                         std::string_view repeated) {
    // The first step is the argument itself and is cut off, because the shape describes paths from
    // the argument's value inward.
    return !path.empty() && !path.front().in_array && path.front().key == key &&
           shape.reads(path.subspan(1), repeated);
  };
  auto judged = json::parse(payload_, refuse, json::Depth::AtReader);
  if (!judged) return fail(invalid(key, judged.error()));
  return ok();
}

Result<const json::Json*> Arguments::present(std::string_view key) {
  auto found = CORVENLY_TRY(lookup(key));
  // Only absence fails here. A JSON null counts as present and goes on to the reader, unlike in
  // optional_value.
  if (found == nullptr) {
    std::string reason = "command ";
    reason.append(command_);
    reason.append(" missing required key ");
    reason.append(key);
    return fail(invalid(key, reason));
  }
  return found;
}

Result<std::string> Arguments::text(std::string_view key) {
  return value(key, json::Shape(), [](const json::Json& v) { return json::read_string(v); });
}

Result<std::optional<std::string>> Arguments::optional_text(std::string_view key) {
  return optional_value(key, json::Shape(), [](const json::Json& v) { return json::read_string(v); });
}

Result<bool> Arguments::flag(std::string_view key) {
  return value(key, json::Shape(), [](const json::Json& v) { return json::read_bool(v); });
}

Result<std::optional<bool>> Arguments::optional_flag(std::string_view key) {
  return optional_value(key, json::Shape(), [](const json::Json& v) { return json::read_bool(v); });
}

Result<std::optional<std::uint64_t>> Arguments::optional_count(std::string_view key) {
  return optional_value(key, json::Shape(), [](const json::Json& v) { return json::read_u64(v); });
}

Result<std::int64_t> Arguments::signed_number(std::string_view key) {
  return value(key, json::Shape(), [](const json::Json& v) { return json::read_i64(v); });
}

Result<std::vector<std::string>> Arguments::text_list(std::string_view key) {
  return value(key, json::Shape(), [](const json::Json& v) -> Result<std::vector<std::string>> {
    if (!v.is_array()) return fail(json::invalid_type(json::describe(v), "a sequence"));
    std::vector<std::string> out;
    out.reserve(v.size());
    // One element that is not a string fails the whole list; an empty array gives an empty list.
    for (const auto& element : v) out.push_back(CORVENLY_TRY(json::read_string(element)));
    return out;
  });
}

}  // namespace corvenly::shell_commands
