// Markdown folder: writing 1,000 documents of about 20 KB into an empty
// folder, rewriting them unchanged, and hashing a large file, each beside a
// baseline measured in the same run:
//   - the write against plain write + fsync + rename of the same bytes;
//   - file_sha256 against `openssl dgst -sha256` on the same file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/file_seam.hpp"
#include "common/process.hpp"
#include "vault/files.hpp"
#include "vault/markdown_folder.hpp"
#include "vault/naming.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using corvenly::vault::LedgerMap;
using corvenly::vault::VaultDocument;
using Clock = std::chrono::steady_clock;

constexpr int kDocuments = 1000;
constexpr std::size_t kDocumentBytes = 20 * 1024;

using corvenly::testing::TempDir;

// The contents depend only on the index, so each call returns the same set: ids `item_100000` to
// `item_100999`, spread over ten spaces of 100 documents.
std::vector<VaultDocument> documents() {
  std::vector<VaultDocument> docs;
  for (int i = 0; i < kDocuments; ++i) {
    VaultDocument d;
    d.item_id = "item_" + std::to_string(100000 + i);
    d.kind = "article";
    d.title = "Reading notes on chapter " + std::to_string(i);
    d.space_name = "Space " + std::to_string(i % 10);
    d.markdown.reserve(kDocumentBytes);
    // Whole lines are added until the size is reached, so a document runs past 20,480 bytes by
    // less than one line. The current size in each line keeps lines within a document distinct.
    while (d.markdown.size() < kDocumentBytes) {
      d.markdown +=
          "Line " + std::to_string(d.markdown.size()) + " of document " + std::to_string(i) + ".\n";
    }
    docs.push_back(std::move(d));
  }
  return docs;
}

corvenly::files::FileSeam& seam() { return corvenly::files::SystemFileSeam::instance(); }
corvenly::files::Folder open_root(const fs::path& p) { return seam().open_folder(p).value(); }

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The baseline: the same bytes, each through a temp file, write, fsync,
// rename, into folders made beforehand.
double plain_write_seconds(const fs::path& root, const std::vector<VaultDocument>& docs) {
  std::vector<fs::path> targets;
  for (const auto& d : docs) {
    // Taking the path from the vault's own naming function gives the baseline the same folder
    // layout.
    const fs::path target =
        root / corvenly::vault::document_rel_paths(d.item_id, d.title, d.space_name).markdown;
    fs::create_directories(target.parent_path());
    targets.push_back(target);
  }
  // The clock starts after the paths and folders are ready, so only the file work counts.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // The temp file sits beside its target, which keeps the rename within one folder.
    const fs::path temp = targets[i].string() + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The fsync comes before the rename, so the final name appears only once the data has been
    // flushed.
    if (fd < 0 || ::write(fd, docs[i].markdown.data(), docs[i].markdown.size()) < 0 ||
        ::fsync(fd) != 0) {
      throw std::runtime_error("baseline write failed");
    }
    ::close(fd);
    if (::rename(temp.c_str(), targets[i].c_str()) != 0)
      throw std::runtime_error("baseline rename");
  }
  return seconds_since(start);
}

void BM_WriteDocuments(benchmark::State& state) {
  const auto docs = documents();
  double vault_total = 0;
  double plain_total = 0;
  for (auto _ : state) {
    // New folders for each pass keep each write a first write; a reused one would already hold the
    // documents.
    TempDir vault_dir;
    TempDir plain_dir;
    const auto start = Clock::now();
    // The empty ledger records no earlier write, so all 1,000 documents should count as written.
    // Opening the root is part of the measured time.
    auto [report, changes] = corvenly::vault::write_documents(seam(), open_root(vault_dir.path), docs, {}, "now");
    const double vault = seconds_since(start);
    if (report.written != kDocuments) state.SkipWithError("not every document was written");
    benchmark::DoNotOptimize(changes);
    const double plain = plain_write_seconds(plain_dir.path, docs);
    vault_total += vault;
    plain_total += plain;
    // Only the vault's time is reported to the library; the baseline pass and folder setup stay
    // out of it.
    state.SetIterationTime(vault);
  }
  const double n = static_cast<double>(state.iterations()) * kDocuments;
  state.counters["docs_per_s"] = n / vault_total;
  state.counters["plain_docs_per_s"] = n / plain_total;
  // Both totals cover the same documents, so the time ratio is also the speed ratio: 2 s plain
  // against 4 s for the vault gives 0.5, and above 1 the vault is faster.
  state.counters["ratio"] = plain_total / vault_total;
}
BENCHMARK(BM_WriteDocuments)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_RewriteUnchanged(benchmark::State& state) {
  const auto docs = documents();
  TempDir dir;
  LedgerMap ledger;
  const auto root = open_root(dir.path);
  // This untimed first write fills the folder, and its changes become the ledger that the timed
  // passes compare against.
  auto [first, changes] = corvenly::vault::write_documents(seam(), root, docs, {}, "now");
  for (auto& c : changes) {
    // `std::get` throws for any other alternative, so the first write must yield nothing but
    // upserts.
    const auto& record = std::get<corvenly::db::LedgerChange::Upsert>(c.change).record;
    ledger[record.item_id] = record;
  }
  for (auto _ : state) {
    auto [report, none] = corvenly::vault::write_documents(seam(), root, docs, ledger, "now");
    // A pass counts only if each document was found unchanged and no ledger change came back.
    if (report.unchanged != kDocuments || !none.empty())
      state.SkipWithError("rewrite was not unchanged");
  }
  state.counters["docs_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kDocuments, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RewriteUnchanged)->Unit(benchmark::kMillisecond);

// file_sha256 against the openssl tool on one 512 MiB file (in the page
// cache after the first pass); the tool's start-up is part of its time.
void BM_FileSha256(benchmark::State& state) {
  constexpr std::size_t kBytes = std::size_t{512} << 20;
  TempDir dir;
  const fs::path file = dir.path / "big.bin";
  {
    // One 1 MiB block is written 512 times, so the file repeats but never sits in memory whole.
    std::string block(1 << 20, '\0');
    // The shifted term varies the pattern: the product's low byte alone would repeat every 256
    // bytes. At `i` = 128 the product 16,768 xor 1 is 16,769, stored as the byte 129.
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 131) ^ (i >> 7));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (std::size_t done = 0; done < kBytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) < 0) throw std::runtime_error("write");
    }
    ::close(fd);
  }
  const corvenly::process::Spec openssl{
      "/usr/bin/openssl", {"dgst", "-sha256", file.string()}, {}, {}};
  const auto folder = open_root(dir.path);
  corvenly::vault::FolderTree tree(seam(), folder);
  // Hashing once before the loop supplies the reference digest and also reads the file through, so
  // the first timed pass isn't the first read. The two `value()` calls unwrap the result and then
  // the optional inside it.
  const auto expected = corvenly::vault::file_sha256(tree, "big.bin").value().value();
  double ours_total = 0;
  double tool_total = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const auto hash = corvenly::vault::file_sha256(tree, "big.bin");
    const double ours = seconds_since(start);
    // The clock restarts here so the tool's time excludes the hash just taken.
    start = Clock::now();
    const auto tool = corvenly::process::SystemRunner::instance().run(openssl);
    const double theirs = seconds_since(start);
    if (!hash || hash->value_or("") != expected) state.SkipWithError("hash differs");
    // The tool prints more than the digest, so the check searches its output. This also confirms
    // `file_sha256` against an independent implementation.
    if (!tool || tool->stdout_text.find(expected) == std::string::npos)
      state.SkipWithError("openssl failed");
    ours_total += ours;
    tool_total += theirs;
    state.SetIterationTime(ours);
  }
  // Each pass hashes 512 MiB, so ten passes make 5,120 MiB, divided below by each side's own
  // total.
  const double mib = static_cast<double>(state.iterations()) * static_cast<double>(kBytes >> 20);
  state.counters["MiB_per_s"] = mib / ours_total;
  state.counters["openssl_MiB_per_s"] = mib / tool_total;
  state.counters["ratio"] = tool_total / ours_total;
}
// Manual time means the three-second minimum counts `file_sha256` alone, so the real run lasts
// longer.
BENCHMARK(BM_FileSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
