#include "assets/asset_table.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace corvenly::assets {

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::span<const std::string_view> AssetTable::hashes_of(std::string_view key) const {
  for (const auto& doc : document_hashes) {
    if (doc.key == key) return doc.hashes;
  }
  return {};
}

Result<std::string> decompress(const AssetEntry& entry) {
  std::string out(entry.original_size, '\0');
  std::size_t size = out.size();
  auto* dest = reinterpret_cast<std::uint8_t*>(out.data());
  // One extra byte of room would hide a table whose size is wrong; decode
  // into exactly the recorded size and require the stream to end there.
  const auto result = BrotliDecoderDecompress(entry.stored_size, entry.data, &size, dest);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || size != entry.original_size) {
    return fail("asset `" + std::string(entry.key) + "` is corrupt");
  }
  return out;
}

}  // namespace corvenly::assets
