/*
 * Builds JSON text by appending straight to the caller's string. A caller drives the writer value
 * by value, and each value or key first passes through one separator step, which uses a small
 * stack of open containers and a pending-key flag to decide on a comma. Parsed values take that
 * step once and are then walked recursively, placing their own commas. Both roads share the same
 * string, integer and floating point helpers, so their scalars come out alike. Begin and end calls
 * must balance, and each key needs its value next.
 */
#include "common/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace corvenly::json {
namespace {

// Multiplying kOnes by a byte value repeats it in all eight bytes; kHighs picks out the top bit of
// each.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes is below 0x20, '"', '\\' or 0x80 and up.
inline bool needs_attention(std::uint64_t w) {
  // Subtracting one sets a byte's top bit if it was zero, and `& ~v` discards bytes whose top bit
  // was already set. A borrow can mark a neighbour wrongly, but only above a real hit, so the
  // yes-or-no answer stays exact.
  const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  // XOR turns a matching byte into zero: 0x22 ^ 0x22 is 0 for a quote. The final `| w` catches
  // bytes from 0x80 up.
  return (((w - 0x20 * kOnes) & ~w) | zero_byte(w ^ ('"' * kOnes)) | zero_byte(w ^ ('\\' * kOnes)) | w) & kHighs;
}

inline bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

inline bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `p` (lead byte 0x80 and
// up), or 0 with `consumed` set to the bytes that one U+FFFD replaces: the
// lead alone when it starts no sequence, else the lead and the continuation
// bytes that were still valid before the sequence broke off.
std::size_t sequence_length(const unsigned char* p, const unsigned char* end, std::size_t& consumed) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed range of the second byte rejects overlong forms after 0xE0 and 0xF0, UTF-16
    // surrogates after 0xED, and code points above U+10FFFF after 0xF4.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    consumed = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const bool ok = p + i < end && (i == 1 ? (p[1] >= low && p[1] <= high) : continuation(p[i]));
    if (!ok) {
      // For E2 82 followed by a quote, the check fails at i = 2, so two bytes become one U+FFFD
      // and the quote is still read by itself. ED A0 80 fails at i = 1 and gives three
      // replacements, one per byte.
      consumed = i;
      return 0;
    }
  }
  return length;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\"", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escaped[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escaped, 6);
    }
  }
}

void append_double(std::string& out, double value) {
  // JSON has no NaN or infinity, and the library's to_chars requires a finite value.
  if (!std::isfinite(value)) {
    out.append("null", 4);
    return;
  }
  // The JSON library's own shortest round-trip form (Grisu2, ".0" on whole
  // numbers, "e+NN" exponents), so stored texts keep their exact bytes.
  std::array<char, 64> buffer{};
  char* end = nlohmann::detail::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

template <class T>
void append_integer(std::string& out, T value) {
  // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so the conversion cannot run out of room.
  std::array<char, 24> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)ec;
  out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
}

}  // namespace

void append_string_literal(std::string& out, std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  while (p < end) {
    // A run that needs no escape, eight bytes at a time, then byte by byte.
    const auto* run = p;
    // The word test only says that some byte needs care; the byte loop below then finds which one,
    // and also covers a tail shorter than eight bytes.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (needs_attention(w)) break;
      p += 8;
    }
    while (p < end && plain(*p)) ++p;
    if (p != run) out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      append_escape(out, c);
      ++p;
      continue;
    }
    std::size_t consumed = 0;
    if (const std::size_t length = sequence_length(p, end, consumed)) {
      out.append(reinterpret_cast<const char*>(p), length);
      p += length;
    } else {
      out.append("\xEF\xBF\xBD", 3);
      p += consumed;
    }
  }
  out.push_back('"');
}

// Called before each key or value. In {"a":1,"b":2} the key a turns the object's '0' into '1', the
// value 1 only clears after_key_, and the key b finds '1' and writes the comma. At the top level
// nothing is written.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (open_.back() == '1') {
    out_.push_back(',');
  } else {
    open_.back() = '1';
  }
}

void Writer::null() {
  separate();
  out_.append("null", 4);
}

void Writer::boolean(bool value) {
  separate();
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  append_integer(out_, value);
}

void Writer::number(double value) {
  separate();
  append_double(out_, value);
}

void Writer::string(std::string_view text) {
  separate();
  append_string_literal(out_, text);
}

void Writer::begin_object() {
  // Must run before the push, so that the comma and the '1' mark belong to the enclosing container
  // and not to the new one.
  separate();
  out_.push_back('{');
  open_.push_back('0');
}

void Writer::key(std::string_view name) {
  separate();
  append_string_literal(out_, name);
  out_.push_back(':');
  // Set last, because separate() for the key itself would clear it and the value would then get a
  // comma.
  after_key_ = true;
}

void Writer::end_object() {
  // Needs a matching begin call, since pop_back on an empty string is undefined. The parent was
  // already marked as non-empty at the begin.
  open_.pop_back();
  out_.push_back('}');
}

void Writer::begin_array() {
  separate();
  out_.push_back('[');
  open_.push_back('0');
}

void Writer::end_array() {
  open_.pop_back();
  out_.push_back(']');
}

// Leaves open_ and after_key_ alone, so the caller runs separate() once beforehand. Recursion goes
// one call deeper per nesting level, so stack use grows with the value's depth.
template <class J>
void Writer::tree(const J& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
  };
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      const auto& object = *value.template get_ptr<const typename J::object_t*>();
      if (object.empty()) {
        out_.append("{}", 2);
        return;
      }
      out_.push_back('{');
      bool first = true;
      for (const auto& [name, member] : object) {
        if (!first) out_.push_back(',');
        first = false;
        // With indent 2, a member of the root object starts after two spaces and one nested a
        // level further after four; the closing bracket returns to its container's own level.
        if (indent > 0) newline(depth + 1);
        append_string_literal(out_, name);
        out_.push_back(':');
        if (indent > 0) out_.push_back(' ');
        tree(member, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out_.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      const auto& array = *value.template get_ptr<const typename J::array_t*>();
      if (array.empty()) {
        out_.append("[]", 2);
        return;
      }
      out_.push_back('[');
      bool first = true;
      for (const auto& element : array) {
        if (!first) out_.push_back(',');
        first = false;
        if (indent > 0) newline(depth + 1);
        tree(element, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out_.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      append_string_literal(out_, *value.template get_ptr<const typename J::string_t*>());
      return;
    case nlohmann::json::value_t::boolean:
      if (value.template get<bool>()) {
        out_.append("true", 4);
      } else {
        out_.append("false", 5);
      }
      return;
    case nlohmann::json::value_t::number_integer:
      append_integer(out_, value.template get<std::int64_t>());
      return;
    // Kept apart from the signed case because values above the int64_t maximum would not survive
    // being read as signed.
    case nlohmann::json::value_t::number_unsigned:
      append_integer(out_, value.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      append_double(out_, value.template get<double>());
      return;
    case nlohmann::json::value_t::discarded:
      out_.append("<discarded>", 11);
      return;
    case nlohmann::json::value_t::null:
    default:  // binary values: neither read nor made by this program
      out_.append("null", 4);
      return;
  }
}

void Writer::value(const nlohmann::json& value, int indent) {
  separate();
  // Indentation counts from this value as level 0, whatever containers the writer has open.
  tree(value, indent, 0);
}

void Writer::value(const nlohmann::ordered_json& value, int indent) {
  separate();
  tree(value, indent, 0);
}

}  // namespace corvenly::json
