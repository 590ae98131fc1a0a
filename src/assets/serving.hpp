#pragma once
// Serving the app-internal origin from the asset table: the request path is
// mapped to an entry (every path that is not a file gets the entry
// document), the entry is decompressed, and an HTML document gets its
// completed policy header. Read-only; safe on any thread.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_table.hpp"
#include "assets/content_policy.hpp"
#include "common/crypto.hpp"
#include "common/result.hpp"
#include "platform/app.hpp"

namespace corvenly::assets {

// Strips one trailing "/", percent-decodes (invalid UTF-8 replaced), strips
// one leading "/"; empty becomes "index.html".
std::string normalize_request_path(std::string_view path);

// First of: path, path + ".html", path + "/index.html", "index.html"
// (paths without their leading "/"). Null only without an "index.html".
const AssetEntry* resolve_entry(const AssetTable& table, std::string_view normalized);

// The content type sent for a key, by its extension.
std::string_view content_type_for(std::string_view key);

class EmbeddedAssetServer final : public platform::AssetServer {
 public:
  // `table` and `random` must outlive the server.
  EmbeddedAssetServer(const AssetTable& table, std::string policy,
                      std::vector<std::string> exempt_directives, crypto::RandomSource& random);

  // Errors: "asset `<key>` is corrupt", the random source's error, or
  // "no entry document in the asset table".
  Result<platform::SchemeResponse> serve(std::string_view path) const override;

 private:
  const AssetTable& table_;
  std::string policy_;
  std::vector<Directive> directives_;  // policy_ parsed once
  std::vector<std::string> exempt_;
  crypto::RandomSource& random_;
};

}  // namespace corvenly::assets
