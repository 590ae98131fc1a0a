/*
 * Turns a URL's text into its serialised form in one pass from left to right: trimming, scheme,
 * authority, path, query, fragment. Each part is percent-encoded with its own set before it joins
 * the output. A special scheme leaves early, before the rest is split up. The helpers hold no
 * state, and a bad scheme, host or port ends the work with nullopt.
 */
#include "platform/url.hpp"

#include <cstdint>
#include <vector>

namespace corvenly::platform {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

enum class Set : std::uint8_t { C0, Fragment, Query, Path, Userinfo };

// From Query to Userinfo each set contains the one before it. Fragment stands apart: it has the
// backtick but not '#', while Query has '#' but not the backtick. '%' below 0x7F is in none of
// them, so escapes already in the text pass through and are not encoded twice.
bool in_set(unsigned char c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == Set::C0) return false;
  if (set == Set::Fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
  if (set == Set::Query) return false;
  if (c == '?' || c == '`' || c == '{' || c == '}') return true;
  if (set == Set::Path) return false;
  return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

std::string encode(std::string_view text, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    // Without the cast, a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index before kHex. Byte 0xC3 gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

bool forbidden_host_code_point(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Escaped dots count as dots in either letter case, so "%2E" cannot slip past path resolution as
// an ordinary segment.
bool single_dot(std::string_view segment) { return segment == "." || lower(segment) == "%2e"; }

bool double_dot(std::string_view segment) {
  const std::string s = lower(segment);
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

// The path state: segments after a leading "/", resolved and encoded.
std::vector<std::string> parse_path(std::string_view text) {
  std::vector<std::string> path;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = text.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = text.substr(start, last ? text.npos : slash - start);
    // ".." drops the segment before it, or nothing at the root. As the last segment it also leaves
    // an empty one, which keeps the trailing slash: "a/b/.." becomes {"a", ""}, written as "/a/".
    if (double_dot(segment)) {
      if (!path.empty()) path.pop_back();
      if (last) path.emplace_back();
    } else if (single_dot(segment)) {
      if (last) path.emplace_back();
    } else {
      // Dot segments are judged on the raw text and the rest is encoded afterwards. Empty text
      // gives one empty segment, so the path "/" stays "/".
      path.push_back(encode(segment, Set::Path));
    }
    if (last) return path;
    start = slash + 1;
  }
}

}  // namespace

std::optional<std::string> serialize_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks go
  // wherever they are.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  for (char c : input) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }

  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  std::size_t colon = 1;
  while (colon < text.size() && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' ||
                                 text[colon] == '-' || text[colon] == '.')) {
    ++colon;
  }
  if (colon == text.size() || text[colon] != ':') return std::nullopt;
  const std::string scheme = lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (is_special(scheme)) return scheme + ":" + std::string(rest);

  std::string out = scheme + ":";
  // Cutting at the first '?' or '#' comes before the search for an authority, so a '/', '@' or ':'
  // inside the query or fragment is never taken for a delimiter.
  const std::size_t query_or_fragment = rest.find_first_of("?#");
  std::string_view before = rest.substr(0, query_or_fragment);
  std::string_view after = query_or_fragment == std::string_view::npos ? "" : rest.substr(query_or_fragment);

  if (before.starts_with("//")) {
    before.remove_prefix(2);
    const std::size_t slash = before.find('/');
    std::string_view authority = before.substr(0, slash);
    const std::string_view path_text = slash == std::string_view::npos ? "" : before.substr(slash);

    std::string userinfo;
    // The last '@' ends the user info; earlier ones belong to it and are encoded, so "a@b@host"
    // becomes "a%40b@host".
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      const std::string_view credentials = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (authority.empty()) return std::nullopt;
      // The first ':' starts the password; later ones are encoded as part of it.
      const std::size_t split = credentials.find(':');
      const std::string username = encode(credentials.substr(0, split), Set::Userinfo);
      const std::string password =
          split == std::string_view::npos ? "" : encode(credentials.substr(split + 1), Set::Userinfo);
      if (!username.empty() || !password.empty()) {
        userinfo = username + (password.empty() ? "" : ":" + password) + "@";
      }
    }
    if (authority.starts_with('[')) return std::nullopt;
    const std::size_t port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    std::string port;
    if (port_colon != std::string_view::npos) {
      if (host.empty()) return std::nullopt;
      std::uint32_t value = 0;
      const std::string_view digits = authority.substr(port_colon + 1);
      for (char c : digits) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit also keeps the sum from wrapping: the largest value reached is
        // 65535 * 10 + 9, well within 32 bits.
        if (value > 65535) return std::nullopt;
      }
      // A colon without digits is dropped, and leading zeros go: ":0080" becomes ":80".
      if (!digits.empty()) port = ":" + std::to_string(value);
    }
    for (char c : host) {
      if (forbidden_host_code_point(c)) return std::nullopt;
    }
    out += "//" + userinfo + encode(host, Set::C0) + port;
    if (!path_text.empty()) {
      for (const auto& segment : parse_path(path_text.substr(1))) out += "/" + segment;
    }
  } else if (before.starts_with('/')) {
    const auto path = parse_path(before.substr(1));
    // A path that would read as an authority keeps a "/." in front.
    if (path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto& segment : path) out += "/" + segment;
  } else {
    // Without a leading slash the path is opaque: dot segments and inner spaces stay as they are.
    out += encode(before, Set::C0);
  }

  // The remainder is empty or starts with '?' or '#'. In "?a#b" the hash is at 2, so hash - 1
  // takes one character, "a". A lone "?" is kept as an empty query.
  if (after.starts_with('?')) {
    const std::size_t hash = after.find('#');
    out += "?" + encode(after.substr(1, hash == std::string_view::npos ? after.npos : hash - 1), Set::Query);
    after = hash == std::string_view::npos ? "" : after.substr(hash);
  }
  if (after.starts_with('#')) out += "#" + encode(after.substr(1), Set::Fragment);
  return out;
}

}  // namespace corvenly::platform
