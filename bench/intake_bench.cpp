// A watched-folder pass over 2,000 files that are all recorded already
// (nothing to upload), against hashing the same files with sha256sum, in
// one run with the side that goes first alternating. The pass lists the
// folder, hashes every file and makes its two store reads per file on a
// store file; sha256sum is one process over all 2,000 paths.
// Reported: the pass's wall time per round, sha256sum's, and their ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/process.hpp"
#include "db/local_database.hpp"
#include "intake/pass.hpp"
#include "intake/real_io.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvenly;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using testing::TempDir;

constexpr std::size_t kFiles = 2000;
constexpr const char* kExtensions[] = {"md", "pdf", "txt", "png"};

struct Fixture {
  TempDir dir;
  fs::path folder;
  std::unique_ptr<intake::Store> store;
  std::vector<std::string> names;
};

// 2,000 files of `bytes` each, an hour old, each with a "saved" record.
std::unique_ptr<Fixture> make_fixture(std::size_t bytes) {
  auto fixture = std::make_unique<Fixture>();
  fixture->folder = fixture->dir.path / "watched";
  fs::create_directory(fixture->folder);
  auto db = db::LocalDatabase::open_file(fixture->dir.path / "store.sqlite3");
  if (!db) std::abort();
  std::mt19937_64 rng(7);
  std::string content(bytes, '\0');
  const timespec hour_ago[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  for (std::size_t i = 0; i < kFiles; ++i) {
    for (auto& c : content) c = static_cast<char>(rng());
    const std::string name = "file-" + std::to_string(i) + "." + kExtensions[i % 4];
    const fs::path path = fixture->folder / name;
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(bytes));
    ::utimensat(AT_FDCWD, path.c_str(), hour_ago, 0);
    const db::IntakeRecord record{crypto::sha256_hex(content), name, "notebook", "saved",
                                  std::nullopt, "item-" + std::to_string(i), 1,
                                  "2026-01-01T00:00:00Z"};
    if (!db->upsert_intake_record(record)) std::abort();
    fixture->names.push_back(name);
  }
  fixture->store = std::make_unique<intake::Store>(std::move(*db));
  return fixture;
}

void BM_PassOverRecordedFiles(benchmark::State& state) {
  const auto fixture = make_fixture(static_cast<std::size_t>(state.range(0)));
  // An upload would mean the fixture is wrong; this origin fails at once.
  intake::RealIo io("http://127.0.0.1:9", "bench", fixture->dir.path / "scratch");
  process::Spec sha256sum{"/usr/bin/sha256sum", fixture->names, std::nullopt,
                          fixture->folder.string()};
  double pass_seconds = 0;
  double hash_seconds = 0;
  bool pass_first = true;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool run_pass = (side == 0) == pass_first;
      const auto t0 = Steady::now();
      bool done = false;
      if (run_pass) {
        const auto summary = intake::run_intake_pass(*fixture->store, fixture->folder.string(), io,
                                                     std::chrono::system_clock::now(), "Corvenly");
        done = summary == intake::IntakeSummary{};
      } else {
        const auto out = process::SystemRunner::instance().run(sha256sum);
        done = out && out->success();
      }
      const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
      if (!done) state.SkipWithError(run_pass ? "the pass did something" : "sha256sum failed");
      (run_pass ? pass_seconds : hash_seconds) += seconds;
    }
    pass_first = !pass_first;
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["pass_ms"] = pass_seconds / rounds * 1e3;
  state.counters["sha256sum_ms"] = hash_seconds / rounds * 1e3;
  state.counters["ratio"] = pass_seconds / hash_seconds;
}

BENCHMARK(BM_PassOverRecordedFiles)
    ->ArgName("bytes")
    ->Arg(4 << 10)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
