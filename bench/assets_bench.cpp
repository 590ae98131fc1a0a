// Serving the embedded assets (lookup, Brotli decode, policy completion for
// HTML) against a plain Brotli decode of the same stored bytes.
#include <benchmark/benchmark.h>

#include <brotli/decode.h>

#include <string>
#include <vector>

#include "assets/asset_table.hpp"
#include "assets/serving.hpp"
#include "common/crypto.hpp"
#include "shell_commands/app_config.hpp"

namespace {

using corvenly::assets::AssetEntry;
using corvenly::assets::embedded_asset_table;

// Sums decoded sizes, not stored ones, so both whole-table benchmarks report throughput in the
// same unit. With entries of 1,000 and 3,000 decoded bytes, ten iterations count as 40,000 bytes.
std::size_t total_original() {
  std::size_t n = 0;
  for (const auto& e : embedded_asset_table().entries) n += e.original_size;
  return n;
}

void BM_ServeEveryAsset(benchmark::State& state) {
  const auto& table = embedded_asset_table();
  // Built before the loop, so the timing covers the serve calls and not the server's construction.
  corvenly::assets::EmbeddedAssetServer server(table, corvenly::shell_commands::content_security_policy(),
                                               {"style-src"}, corvenly::crypto::SystemRandom::instance());
  for (auto _ : state) {
    for (const auto& entry : table.entries) {
      auto served = server.serve(entry.key);
      benchmark::DoNotOptimize(served);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_original()));
  state.counters["files"] = static_cast<double>(table.entries.size());
}
BENCHMARK(BM_ServeEveryAsset);

void BM_PlainBrotliDecodeEveryAsset(benchmark::State& state) {
  const auto& table = embedded_asset_table();
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    for (const auto& entry : table.entries) {
      // The vector keeps its capacity when it shrinks, so once the largest entry has been decoded,
      // later resizes allocate nothing. Growing again still zero-fills the added bytes inside the
      // timed loop.
      out.resize(entry.original_size);
      // The decoder reads this as the room available and overwrites it with the bytes written, so
      // it must be set again before each call.
      std::size_t size = out.size();
      BrotliDecoderDecompress(entry.stored_size, entry.data, &size, out.data());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_original()));
}
BENCHMARK(BM_PlainBrotliDecodeEveryAsset);

void BM_ServeEntryDocument(benchmark::State& state) {
  const auto& table = embedded_asset_table();
  corvenly::assets::EmbeddedAssetServer server(table, corvenly::shell_commands::content_security_policy(),
                                               {"style-src"}, corvenly::crypto::SystemRandom::instance());
  for (auto _ : state) {
    // The rate below is computed from the size of /index.html, so it holds only while the server
    // answers this route with that document.
    auto served = server.serve("/library");
    benchmark::DoNotOptimize(served);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * table.find("/index.html")->original_size));
}
BENCHMARK(BM_ServeEntryDocument);

void BM_PlainBrotliDecodeEntryDocument(benchmark::State& state) {
  const AssetEntry& entry = *embedded_asset_table().find("/index.html");
  // Sized once outside the loop, so the timed part is the decode alone, with no allocation of the
  // output buffer.
  std::string out(entry.original_size, '\0');
  for (auto _ : state) {
    std::size_t size = out.size();
    BrotliDecoderDecompress(entry.stored_size, entry.data, &size, reinterpret_cast<std::uint8_t*>(out.data()));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * entry.original_size));
}
BENCHMARK(BM_PlainBrotliDecodeEntryDocument);

}  // namespace

BENCHMARK_MAIN();
