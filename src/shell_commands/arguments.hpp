#pragma once
// Decoding of one command's arguments, key by key, in the order the command
// asks for them. Every failure is the frame's text
//   invalid args `<key>` for command `<command>`: <reason>
// with the reason "command <command> missing required key <key>", the
// bytes-payload sentence, or the JSON reader's description of the mismatch.
// Arguments that are not an object (an array, say) count as every key absent.
// A key given twice fails ("duplicate field `k`") only where the command
// reads it: an argument it reads, or a key inside one that the argument's
// reader reads (its Shape); any other repeated key is ignored. Nesting is
// judged by the reader of a value it keeps whole (json::check_depth), never
// from the root of the call.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_record.hpp"
#include "common/result.hpp"
#include "shell_commands/command_io.hpp"

namespace corvenly::shell_commands {

class Arguments {
 public:
  // Nothing is parsed until the first key is read. The views must outlive
  // this object.
  Arguments(std::string_view command, CommandRequest::Body body, std::string_view payload)
      : command_(command), body_(body), payload_(payload) {}

  Result<std::string> text(std::string_view key);
  Result<std::optional<std::string>> optional_text(std::string_view key);
  Result<bool> flag(std::string_view key);
  Result<std::optional<bool>> optional_flag(std::string_view key);
  // A whole number 0 .. 2^64 - 1.
  Result<std::optional<std::uint64_t>> optional_count(std::string_view key);
  // A whole number -2^63 .. 2^63 - 1.
  Result<std::int64_t> signed_number(std::string_view key);
  Result<std::vector<std::string>> text_list(std::string_view key);

  // A required value read by `read` (const json::Json&) -> Result<T>, which
  // reads what `shape` says of the value.
  template <class Reader>
  auto value(std::string_view key, const json::Shape& shape, Reader&& read)
      -> decltype(read(std::declval<const json::Json&>())) {
    auto found = present(key);
    if (!found) return fail(std::move(found).error());
    if (auto repeated = refuse_repeated_inside(key, shape); !repeated) {
      return fail(std::move(repeated).error());
    }
    auto decoded = read(**found);
    if (!decoded) return fail(invalid(key, decoded.error()));
    return decoded;
  }

  // The same for an optional value: absent and null give none.
  template <class Reader>
  auto optional_value(std::string_view key, const json::Shape& shape, Reader&& read)
      -> Result<std::optional<typename decltype(read(std::declval<const json::Json&>()))::value_type>> {
    using T = typename decltype(read(std::declval<const json::Json&>()))::value_type;
    auto found = lookup(key);
    if (!found) return fail(std::move(found).error());
    if (*found == nullptr || (*found)->is_null()) return std::optional<T>{};
    if (auto repeated = refuse_repeated_inside(key, shape); !repeated) {
      return fail(std::move(repeated).error());
    }
    auto decoded = read(**found);
    if (!decoded) return fail(invalid(key, decoded.error()));
    return std::optional<T>(std::move(*decoded));
  }

 private:
  // The key's value, or nullptr when absent; fails for a bytes payload,
  // arguments that are not JSON, or the key given twice.
  Result<const json::Json*> lookup(std::string_view key);
  // The same, with absence as the missing-key failure.
  Result<const json::Json*> present(std::string_view key);
  // Fails when a key that `shape` reads is given twice inside the value of
  // `key`.
  Result<void> refuse_repeated_inside(std::string_view key, const json::Shape& shape) const;
  std::string invalid(std::string_view key, std::string_view reason) const;

  std::string_view command_;
  CommandRequest::Body body_;
  std::string_view payload_;
  bool parsed_ = false;
  Result<json::Json> root_ = json::Json();
  // Keys of the argument object given twice, and the keys whose values hold
  // a key given twice somewhere inside. Judged when the key is read.
  std::set<std::string, std::less<>> repeated_;
  std::set<std::string, std::less<>> repeated_inside_;
};

}  // namespace corvenly::shell_commands
