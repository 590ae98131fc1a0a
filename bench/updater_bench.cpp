// Verifying a 150 MiB update archive: the updater's check against
// `minisign -V` on the same file, signature and key, in the same run.
// Reports wall time per verification and the peak resident memory of a
// process that does one verification and nothing else.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"
#include "updater/minisign.hpp"

namespace {

namespace fs = std::filesystem;
// The shift gives 157,286,400 bytes, a whole number of the 1 MiB blocks written below, so the file
// ends at exactly this size and the throughput figures can use the constant.
constexpr std::size_t kArchiveBytes = 150u << 20;
const char* const kMinisign = "/usr/bin/minisign";
using corvenly::testing::read_file;

// Used only while building the setup, where a failure leaves nothing to measure, so it ends the
// process. An empty result prints the runner's own error, a failed command its stderr.
void run_or_die(std::vector<std::string> args) {
  auto out = corvenly::process::SystemRunner::instance().run({kMinisign, std::move(args), std::nullopt, std::nullopt});
  if (!out || !out->success()) {
    std::fprintf(stderr, "minisign failed: %s\n", out ? out->stderr_text.c_str() : out.error().c_str());
    std::exit(1);
  }
}

// Holds the files and texts both verifiers share. The paths all lie inside `dir`, so they are
// usable only while this object lives.
struct Setup {
  corvenly::testing::TempDir dir;
  fs::path archive;
  fs::path pub;
  fs::path sig;
  std::string key_text;
  std::string signature;

  Setup() {
    archive = dir.path / "Corvenly.app.tar.gz";
    {
      // Incompressible-looking bytes, as a real archive's are.
      std::vector<std::uint64_t> block(1 << 17);
      // The seed must not be zero, because xorshift maps zero to zero forever. Being fixed, it
      // gives the same archive bytes on each run.
      std::uint64_t x = 0x9E3779B97F4A7C15ull;
      // The enclosing block closes this stream, flushing the last bytes before minisign signs the
      // file.
      std::ofstream out(archive, std::ios::binary);
      // 131,072 words of 8 bytes make 1 MiB, so this runs 150 times; `x` carries over between
      // blocks.
      for (std::size_t written = 0; written < kArchiveBytes; written += block.size() * 8) {
        for (auto& w : block) {
          x ^= x << 13;
          x ^= x >> 7;
          x ^= x << 17;
          w = x;
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
      }
    }
    pub = dir.path / "release.pub";
    const fs::path sec = dir.path / "release.key";
    sig = dir.path / "Corvenly.app.tar.gz.minisig";
    // The key pair must exist before signing. `-W` leaves the secret key without a password, so
    // neither command stops to prompt.
    run_or_die({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
    run_or_die({"-S", "-l", "-s", sec.string(), "-m", archive.string(), "-x", sig.string(), "-t", "bench"});
    key_text = read_file(pub);
    signature = read_file(sig);
  }

  std::vector<std::string> minisign_args() const {
    return {"-V", "-q", "-p", pub.string(), "-m", archive.string(), "-x", sig.string()};
  }
};

// Built on the first call and shared afterwards. Both benchmarks call it before their timed loop,
// which keeps key and archive creation out of the results.
const Setup& setup() {
  static const Setup s;
  return s;
}

bool verify_once() {
  const auto& s = setup();
  return corvenly::updater::verify_update_archive_signature(s.archive, s.signature, s.key_text).has_value();
}

// A child's whole work: become `minisign -V` on the setup's files.
int exec_minisign() {
  // `argv` points into these strings, so they must stay alive and unchanged until `execv`.
  std::vector<std::string> args = setup().minisign_args();
  std::vector<char*> argv = {const_cast<char*>(kMinisign)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(kMinisign, argv.data());
  // Reached only when `execv` fails; the nonzero code makes `child_peak_mib` report -1.
  return 127;
}

bool minisign_once() {
  auto out = corvenly::process::SystemRunner::instance().run(
      {kMinisign, setup().minisign_args(), std::nullopt, std::nullopt});
  return out && out->success();
}

// Peak resident memory (MiB) of a child that runs `body` and exits with its answer.
double child_peak_mib(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // `_exit` skips static destructors, so the child doesn't tear down the setup it shares with its
  // parent.
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Linux reports `ru_maxrss` in KiB, so 153,600 becomes 150 MiB.
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The fastest run is the one least disturbed by other work. The first failed run ends the
// measurement with -1.
double seconds_of(const std::function<bool()>& once, int runs) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!once()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void BM_UpdaterVerifyArchive(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (!verify_once()) state.SkipWithError("verification failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.counters["peak_MiB"] = child_peak_mib([] { return verify_once() ? 0 : 1; });
  // The same run's baseline: best of three, for both.
  const double ours = seconds_of(verify_once, 3);
  const double theirs = seconds_of(minisign_once, 3);
  state.counters["x_minisign_time"] = ours / theirs;
  const double minisign_peak = child_peak_mib(exec_minisign);
  // Both ratios divide the updater's figure by minisign's, so 0.5 means half the memory.
  state.counters["x_minisign_peak"] = state.counters["peak_MiB"] / minisign_peak;
}

void BM_MinisignVerifyArchive(benchmark::State& state) {
  setup();
  for (auto _ : state) {
    if (!minisign_once()) state.SkipWithError("minisign -V failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArchiveBytes));
  state.counters["peak_MiB"] = child_peak_mib(exec_minisign);
}

// Wall time is needed because minisign works in another process, whose CPU time is not this
// thread's.
BENCHMARK(BM_UpdaterVerifyArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MinisignVerifyArchive)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
