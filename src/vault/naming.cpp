/*
 * Turns an item's id, title and space name into the relative paths of its Markdown copy and
 * sidecar, and compares such paths without regard to letter case. Titles and space names are first
 * reduced to a single path component, then joined with a shortened id. The result depends on the
 * arguments alone, and the writer compares it with the recorded path, so a change to these rules
 * moves copies already written on their next pass.
 */
#include "vault/naming.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "common/text.hpp"

namespace corvenly::vault {
namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Linux refuses names above 255 bytes. The longest name made from a title
// is the sidecar's temp: "." + title + "--" + 8 + ".annotations.json" +
// ".corvenly-tmp", 41 bytes besides the title.
constexpr std::size_t kMaxNameBytes = 255;
constexpr std::size_t kTitleMaxBytes = kMaxNameBytes - 41;

}  // namespace

std::string safe_component(std::string_view input, std::size_t limit, std::size_t max_bytes) {
  std::string mapped;
  mapped.reserve(input.size());
  for (std::size_t i = 0; i < input.size();) {
    const char32_t cp = text::decode_utf8(input, i).value_or(U'\uFFFD');
    if (cp == U'/' || cp == U':') {
      mapped.push_back('-');
    } else if (text::is_unicode_white_space(cp)) {
      // Tested before the control check, so a tab or newline separates words instead of vanishing;
      // runs collapse to one space.
      if (!mapped.empty() && mapped.back() != ' ') mapped.push_back(' ');
    } else if (!is_control(cp)) {
      text::append_utf8(mapped, cp);
    }
  }

  // Skipping leading dots keeps a name from being hidden or "..": "../a:b" maps to "..-a-b" and
  // comes out as "-a-b".
  const std::size_t start = mapped.find_first_not_of(". ");
  if (start == std::string::npos) return "Untitled";

  // Cut by characters and by bytes; `mapped` is valid UTF-8 here, so the
  // cut lands on a character boundary.
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = start; i < mapped.size() && chars < limit;) {
    std::size_t next = i;
    (void)text::decode_utf8(mapped, next);
    if (out.size() + (next - i) > max_bytes) break;
    out.append(mapped, i, next - i);
    i = next;
    ++chars;
  }
  // The cut may have landed just after a space.
  out.resize(text::trim_end(out).size());
  if (out.empty()) return "Untitled";
  return out;
}

namespace {

// Full lower-case mapping (final sigma included), locale-independent.
icu::UnicodeString lower(std::string_view s) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  return u;
}

}  // namespace

// Compares whole paths, folders included; composed and decomposed accents still differ.
bool same_file_name(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// "item_01ABCDEFGH" gives "01abcdef": the prefix goes before the cut to 8, so it uses up none of
// them.
std::string short_id(std::string_view item_id) {
  std::string out;
  for (const char c : item_id) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  if (out.size() > 4 && out.starts_with("item")) out.erase(0, 4);
  if (out.size() > 8) out.resize(8);
  return out;
}

DocumentRelPaths document_rel_paths(std::string_view item_id, std::string_view title,
                                    const std::optional<std::string>& space_name) {
  std::string folder = "Library";
  if (space_name) {
    const std::string_view trimmed = text::trim(*space_name);
    if (!trimmed.empty()) folder = safe_component(trimmed, 60, kMaxNameBytes);
  }
  const std::string base =
      folder + "/" + safe_component(title, 100, kTitleMaxBytes) + "--" + short_id(item_id);
  return DocumentRelPaths{base + ".md", base + ".annotations.json"};
}

}  // namespace corvenly::vault
