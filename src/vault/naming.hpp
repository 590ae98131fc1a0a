#pragma once
// How items become relative paths in the Markdown folder. Pure functions.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvenly::vault {

// A file-name component: "/" and ":" become "-", White_Space runs collapse
// to one space, other control characters are dropped, leading "." and " "
// are removed, the text is cut to `limit` characters (and to `max_bytes`
// bytes, never inside a character), trailing White_Space is removed;
// "Untitled" when nothing is left. Never empty.
std::string safe_component(std::string_view text, std::size_t limit,
                           std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Whether two relative paths name the same file when letter case is ignored
// (full Unicode lower-case mapping of both, then equality).
bool same_file_name(std::string_view a, std::string_view b);

// Up to 8 lower-case ASCII letters and digits of the id, a leading "item"
// dropped when more follows. May be empty.
std::string short_id(std::string_view item_id);

struct DocumentRelPaths {
  std::string markdown;  // "{folder}/{title}--{short id}.md"
  std::string sidecar;   // "{folder}/{title}--{short id}.annotations.json"
};

// The folder is the trimmed space name (60 characters) or "Library"; the
// title part is cut to 100 characters and to as many bytes as keep every
// file name, temp names included, within 255 bytes.
DocumentRelPaths document_rel_paths(std::string_view item_id, std::string_view title,
                                    const std::optional<std::string>& space_name);

}  // namespace corvenly::vault
