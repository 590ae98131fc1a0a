#pragma once
// The embedded web assets: a read-only table of Brotli-compressed files made
// at build time, with the script hashes the security policy needs. Shared by
// every thread without locks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvenly::assets {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/app-1a2b.js"
  const std::uint8_t* data = nullptr;
  std::size_t stored_size = 0;    // compressed
  std::size_t original_size = 0;  // decompressed
};

struct DocumentHashes {
  std::string_view key;  // an HTML document's key
  std::span<const std::string_view> hashes;  // its inline scripts, in order
};

struct AssetTable {
  std::span<const AssetEntry> entries;  // sorted by key
  std::span<const std::string_view> script_hashes;  // every .js/.mjs file
  std::span<const DocumentHashes> document_hashes;

  // The entry whose key is exactly `key`, or null.
  const AssetEntry* find(std::string_view key) const;
  // The document's own inline-script hashes (empty for other keys).
  std::span<const std::string_view> hashes_of(std::string_view key) const;
};

// The entry's bytes; fails with "asset `<key>` is corrupt" when the data
// does not decode to exactly its original size.
Result<std::string> decompress(const AssetEntry& entry);

// The table compiled into the program (defined by the generated source).
const AssetTable& embedded_asset_table();

}  // namespace corvenly::assets
