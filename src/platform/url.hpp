#pragma once
// The standard (WHATWG) serialised form of a URL's text, as the system
// hands opened URLs over. Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace corvenly::platform {

// For URLs of the non-special schemes (all but http, https, ws, wss, ftp and
// file): C0 controls and spaces trimmed, tabs and line breaks removed, the
// scheme lower-cased, user info, host, path, query and fragment
// percent-encoded with their sets, "." and ".." path segments resolved, the
// port in decimal. nullopt when the text is no URL: no scheme, a forbidden
// host code point, a bad port, or a bracketed (IPv6) host, which no link of
// ours carries. URLs of the special schemes keep their text after the
// lower-cased scheme: they are never deep links.
std::optional<std::string> serialize_url(std::string_view input);

}  // namespace corvenly::platform
