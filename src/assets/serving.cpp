/*
 * Answers a request path with an asset's bytes, content type and, for HTML, a policy header. serve
 * normalizes the path, resolves it to a table entry, decompresses that entry and passes HTML on to
 * complete_document. The policy is parsed once at construction, while nonces are drawn anew on
 * each call that meets placeholders. Table and random source are held by reference.
 */
#include "assets/serving.hpp"

#include <array>

#include "assets/content_policy.hpp"
#include "common/text.hpp"

namespace corvenly::assets {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both hex digits must lie inside the string, and both must be valid; otherwise the "%" is
    // kept as it stands and decoding goes on with the next character. "%41" gives "A", while "%4"
    // and "%zz" stay unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string normalize_request_path(std::string_view path) {
  // The trailing slash is removed before decoding, so one written as "%2F" is kept as part of the
  // name. "/docs/" becomes "docs", and "/" becomes empty and then "index.html".
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string decoded = text::lossy_utf8(percent_decode(path));
  if (!decoded.empty() && decoded.front() == '/') decoded.erase(0, 1);
  if (decoded.empty()) decoded = "index.html";
  return decoded;
}

const AssetEntry* resolve_entry(const AssetTable& table, std::string_view normalized) {
  // Table keys begin with "/", which normalizing has removed, so it is put back here. "docs" tries
  // "/docs", "/docs.html", "/docs/index.html" and at last "/index.html"; the order decides which
  // one wins when several exist.
  const std::string base = "/" + std::string(normalized);
  const std::array<std::string, 4> candidates = {base, base + ".html", base + "/index.html",
                                                 "/index.html"};
  for (const auto& key : candidates) {
    if (const auto* entry = table.find(key)) return entry;
  }
  return nullptr;
}

std::string_view content_type_for(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view mime;
  };
  static constexpr Type types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& type : types) {
    // Extensions include their dot, so ".js" does not match a key ending in ".mjs". The comparison
    // is case-sensitive, and a key with no match gets the generic binary type.
    if (ends_with(key, type.extension)) return type.mime;
  }
  return "application/octet-stream";
}

// policy_ is declared before directives_ and so is initialized first. directives_ must be parsed
// from the member, because the parameter has been moved from by then.
EmbeddedAssetServer::EmbeddedAssetServer(const AssetTable& table, std::string policy,
                                         std::vector<std::string> exempt_directives,
                                         crypto::RandomSource& random)
    : table_(table),
      policy_(std::move(policy)),
      directives_(parse_policy(policy_)),
      exempt_(std::move(exempt_directives)),
      random_(random) {}

Result<platform::SchemeResponse> EmbeddedAssetServer::serve(std::string_view path) const {
  const auto* entry = resolve_entry(table_, normalize_request_path(path));
  if (entry == nullptr) return fail("no entry document in the asset table");
  auto bytes = CORVENLY_TRY(decompress(*entry));
  platform::SchemeResponse response;
  // The type follows the entry found, not the path asked for: a request for an unknown "/x.png"
  // that falls back to "/index.html" is answered as HTML.
  response.content_type = std::string(content_type_for(entry->key));
  if (ends_with(entry->key, ".html")) {
    // Hashes are looked up by the entry's key as well, so they belong to the document sent even
    // after a fallback.
    auto completed = CORVENLY_TRY(complete_document(policy_, directives_, exempt_, std::move(bytes),
                                                    table_.script_hashes,
                                                    table_.hashes_of(entry->key), random_));
    response.headers.emplace_back("Content-Security-Policy", std::move(completed.policy));
    response.body = std::move(completed.body);
  } else {
    response.body = std::move(bytes);
  }
  return response;
}

}  // namespace corvenly::assets
