#pragma once
// The one JSON writer: every JSON text the program sends or stores is
// written here, either value by value (records write their fields straight
// from their members) or from a parsed value (json::dump).
//
// Text form, the same for both roads: compact, no spaces; strings escape
// '"', '\\', the short escapes \b \f \n \r \t and every other character below
// U+0020 as \u00xx (lower-case hex), everything else as it is ("/" and
// non-ASCII included); invalid UTF-8 becomes U+FFFD, one for each invalid
// byte that starts no sequence and one for each cut-off sequence; floating
// point numbers in their shortest round-trip form with ".0" on whole
// numbers, non-finite ones as null. Runs of characters that need no escape
// are copied in bulk. Never throws except on allocation failure.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvenly::json {

class Writer {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void null();
  void boolean(bool value);
  void integer(std::int64_t value);
  void unsigned_integer(std::uint64_t value);
  void number(double value);
  void string(std::string_view text);
  template <class T>
  void optional_string(const T& value) {  // std::optional of a text: null when absent
    if (value) {
      string(*value);
    } else {
      null();
    }
  }

  void begin_object();
  // A member's key; its value follows.
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  // A parsed value, with object members in the value's own order; `indent`
  // above 0 gives the indented form (members and elements on lines of their
  // own, ": " after keys, "{}" and "[]" when empty).
  void value(const nlohmann::json& value, int indent = 0);
  void value(const nlohmann::ordered_json& value, int indent = 0);

 private:
  void separate();
  template <class J>
  void tree(const J& value, int indent, int depth);

  std::string& out_;
  // One character per open object or array: '1' once it holds an element.
  std::string open_;
  bool after_key_ = false;
};

// `text` as a JSON string literal, quotes included.
void append_string_literal(std::string& out, std::string_view text);

}  // namespace corvenly::json
