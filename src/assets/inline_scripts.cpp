/*
 * Scans HTML once from left to right for inline script text and turns such text into a policy hash
 * source. inline_scripts jumps from one "<" to the next, steps over comments, lets read_attributes
 * find the real end of a script's start tag, and then looks for the closing tag. The results are
 * views into the caller's HTML, so that buffer must outlive them.
 */
#include "assets/inline_scripts.hpp"

#include <cstdint>
#include <span>

#include "common/crypto.hpp"

namespace corvenly::assets {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only s is folded to lower case, so word must already be lower case or it can never match.
bool starts_with_ci(std::string_view s, std::size_t at, std::string_view word) {
  if (at > s.size() || s.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(s[at + i]) != word[i]) return false;
  }
  return true;
}

std::size_t find_ci(std::string_view s, std::size_t from, std::string_view word) {
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    if (starts_with_ci(s, i, word)) return i;
  }
  return std::string_view::npos;
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Reads the attributes of a start tag from `i` (just after the tag name) to
// its closing '>'. Returns the index after '>' or npos; sets has_src.
std::size_t read_attributes(std::string_view s, std::size_t i, bool& has_src) {
  has_src = false;
  while (i < s.size()) {
    while (i < s.size() && (is_html_space(s[i]) || s[i] == '/')) ++i;
    if (i >= s.size()) return std::string_view::npos;
    if (s[i] == '>') return i + 1;
    const std::size_t name_start = i;
    while (i < s.size() && !is_html_space(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
    std::string name;
    for (std::size_t k = name_start; k < i; ++k) name += lower(s[k]);
    // The whole name has to match, so "data-src" does not count, while a bare "src" without a
    // value does.
    if (name == "src") has_src = true;
    while (i < s.size() && is_html_space(s[i])) ++i;
    if (i < s.size() && s[i] == '=') {
      ++i;
      while (i < s.size() && is_html_space(s[i])) ++i;
      // A quoted value is skipped up to its matching quote, so a ">" inside it, as in
      // data-x="a>b", does not end the tag.
      if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
        const char quote = s[i++];
        while (i < s.size() && s[i] != quote) ++i;
        if (i < s.size()) ++i;
      } else {
        while (i < s.size() && !is_html_space(s[i]) && s[i] != '>') ++i;
      }
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    // Comments are stepped over whole, so a script that is commented out is not reported. An
    // unclosed comment ends the scan.
    if (html.compare(lt, 4, "<!--") == 0) {
      const std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    // The character after the seven of "<script" must end the tag name; otherwise "<scripts>"
    // would be taken for a script element.
    if (!starts_with_ci(html, lt, "<script") || lt + 7 >= html.size() ||
        !(is_html_space(html[lt + 7]) || html[lt + 7] == '>' || html[lt + 7] == '/')) {
      i = lt + 1;
      continue;
    }
    bool has_src = false;
    const std::size_t body = read_attributes(html, lt + 7, has_src);
    if (body == std::string_view::npos) break;
    const std::size_t close = find_ci(html, body, "</script");
    if (close == std::string_view::npos) break;
    if (!has_src && close > body) out.push_back(html.substr(body, close - body));
    // Continues behind the eight characters of "</script", so markup written inside a script's
    // text is not scanned for further elements.
    i = close + 8;
  }
  return out;
}

// The browser hashes the element's text itself, so bytes must be that text unchanged; trimming
// even one space gives a hash that does not match.
std::string script_hash_source(std::string_view bytes) {
  const auto digest = crypto::sha256(bytes);
  return "'sha256-" +
         crypto::base64_encode(std::span<const std::uint8_t>(digest.data(), digest.size()),
                               crypto::Base64Alphabet::Standard, crypto::Base64Padding::With) +
         "'";
}

}  // namespace corvenly::assets
