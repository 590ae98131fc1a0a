#pragma once
// Text helpers on UTF-8. Trimming uses the Unicode White_Space property,
// never isspace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvenly::text {

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t cp);

// Removes leading and trailing White_Space code points. Invalid UTF-8 bytes
// are not white space and stop the trim.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// Empty after trimming.
bool is_blank(std::string_view s);

bool is_valid_utf8(std::string_view s);

// Each maximal ill-formed subpart becomes U+FFFD (Unicode 3.9).
std::string lossy_utf8(std::string_view s);

// Decodes one code point at s[i]; advances i. nullopt (and i += 1) when
// the bytes there are not valid UTF-8.
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i);

void append_utf8(std::string& out, char32_t cp);

// Number of code points (invalid bytes count one each).
std::size_t count_chars(std::string_view s);

std::string to_lower_ascii(std::string_view s);

}  // namespace corvenly::text
