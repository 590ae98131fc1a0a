#pragma once
// Finds the inline scripts of an HTML document: every script element
// without a "src" attribute whose content is not empty, in document order,
// with its text exactly as written between the tags. Used at build time.
#include <string>
#include <string_view>
#include <vector>

namespace corvenly::assets {

std::vector<std::string_view> inline_scripts(std::string_view html);

// "'sha256-" + standard Base64 of SHA-256(bytes) + "'".
std::string script_hash_source(std::string_view bytes);

}  // namespace corvenly::assets
