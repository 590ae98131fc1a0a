// A command's round trip through the dispatcher (decode on a worker, the
// engine calls, JSON encoding, the reply) against the same engine calls made
// directly, interleaved in one run on a store of 50,000 items.
// Reported per call: wall-clock microseconds each way, the dispatch overhead
// in microseconds and in percent of the direct engine call, and the same
// overhead in process CPU time (all threads), which scheduling delays on a
// busy machine do not inflate.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "models/hardware.hpp"
#include "shell_commands/dispatcher.hpp"

namespace {

using namespace corvenly;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kItems = 50'000;
constexpr std::size_t kTopics = 500;  // each topic word is in about 100 items
constexpr std::size_t kContentBytes = 1024;

std::string prose(std::mt19937& rng, std::size_t bytes) {
  static const char* const kWords[] = {
      "library", "reading", "margin", "highlight", "chapter", "argument", "evidence", "notebook",
      "podcast", "transcript", "summary", "question", "answer", "source", "citation", "idea",
      "the", "of", "and", "a", "to", "in", "is", "that", "for", "with", "as", "on"};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += kWords[pick(rng)];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

class TempStoreDir {
 public:
  TempStoreDir() {
    std::string pattern = (fs::temp_directory_path() / "dispatch_bench_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempStoreDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path file(const char* name) const { return path_ / name; }

 private:
  fs::path path_;
};

// The engine over 50,000 items of "local-user" and the dispatcher over it;
// built once per store kind.
struct Subject {
  TempStoreDir dir;
  std::shared_ptr<engine::DesktopEngine> engine;
  std::unique_ptr<shell_commands::CommandDispatcher> dispatcher;
};

Subject& subject(bool on_file) {
  static std::unique_ptr<Subject> subjects[2];
  auto& slot = subjects[on_file ? 1 : 0];
  if (slot) return *slot;
  slot = std::make_unique<Subject>();
  engine::EngineEnvironment environment;
  environment.hardware = models::profile_for(16ull << 30, "x86_64");
  auto made = on_file ? engine::DesktopEngine::new_file(slot->dir.file("bench.sqlite3"), environment)
                      : engine::DesktopEngine::new_in_memory(environment);
  if (!made) std::abort();
  slot->engine = std::shared_ptr<engine::DesktopEngine>(std::move(*made));

  std::mt19937 rng(7);
  std::vector<db::LocalLibraryItem> batch;
  for (std::size_t i = 0; i < kItems; ++i) {
    db::LocalLibraryItem item;
    item.id = "item-" + std::to_string(i);
    item.url = "https://example.org/articles/" + item.id;
    item.title = "Article " + std::to_string(i) + " topic" + std::to_string(i % kTopics);
    item.excerpt = prose(rng, 200);
    item.content = prose(rng, kContentBytes);
    item.saved_at = "2026-01-01T00:00:00Z";
    item.updated_at = "2026-01-02T00:00:00Z";
    item.fingerprint = "fp-" + item.id;
    batch.push_back(std::move(item));
    if (batch.size() == 5000) {
      auto guard = slot->engine->store.lock_ignoring_poison();
      if (!guard->upsert_library_items_batch(batch)) std::abort();
      batch.clear();
    }
  }

  shell_commands::CommandEnvironment commands;
  commands.engine = slot->engine;
  slot->dispatcher = std::make_unique<shell_commands::CommandDispatcher>(commands);
  return *slot;
}

// One call through the dispatcher, waited for; aborts on an error reply so
// a broken command cannot pass as a fast one.
std::size_t dispatch_and_wait(shell_commands::CommandDispatcher& dispatcher, const char* name,
                              std::string args) {
  std::atomic<bool> done{false};
  std::size_t bytes = 0;
  bool ok = false;
  shell_commands::CommandRequest request{name, shell_commands::CommandRequest::Body::Json,
                                         std::move(args)};
  shell_commands::ReplyCallback reply = [&](shell_commands::CommandReply r) {
    ok = r.ok;
    bytes = r.text.size();
    done.store(true, std::memory_order_release);
    done.notify_one();
  };
  if (!dispatcher.dispatch_desktop_command(std::move(request), std::move(reply))) std::abort();
  done.wait(false, std::memory_order_acquire);
  if (!ok) std::abort();
  return bytes;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Mark {
  SteadyClock::time_point wall;
  double cpu = 0;
  static Mark now() { return {SteadyClock::now(), process_cpu_seconds()}; }
};

struct Totals {
  double wall = 0;
  double cpu = 0;
  void add(const Mark& from, const Mark& to) {
    wall += std::chrono::duration<double>(to.wall - from.wall).count();
    cpu += to.cpu - from.cpu;
  }
};

// dispatch: the round trip; engine: the same engine calls made directly;
// encode: writing their result as the reply's JSON, timed on the direct side.
void report(benchmark::State& state, const Totals& dispatch, const Totals& engine,
            const Totals& encode) {
  const double calls = static_cast<double>(state.iterations());
  auto us = [calls](double seconds) { return seconds / calls * 1e6; };
  state.counters["dispatch_us"] = us(dispatch.wall);
  state.counters["engine_us"] = us(engine.wall);
  state.counters["encode_us"] = us(encode.wall);
  state.counters["overhead_us"] = us(dispatch.wall - engine.wall);
  state.counters["overhead_pct"] = (dispatch.wall / engine.wall - 1.0) * 100.0;
  // What the frame adds beyond writing the reply: decoding, the worker
  // hand-off and the reply.
  state.counters["frame_us"] = us(dispatch.wall - engine.wall - encode.wall);
  state.counters["cpu_overhead_pct"] = (dispatch.cpu / engine.cpu - 1.0) * 100.0;
  state.counters["cpu_frame_pct"] = ((dispatch.cpu - encode.cpu) / engine.cpu - 1.0) * 100.0;
}

// Runs both sides once per iteration, alternating which goes first. `direct`
// makes the engine calls, sets `engine_done`, then writes the JSON.
template <class Dispatch, class Direct>
void interleave(benchmark::State& state, Dispatch&& through_dispatcher, Direct&& direct) {
  Totals dispatch;
  Totals engine;
  Totals encode;
  bool dispatch_first = true;
  std::size_t k = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool run_dispatch = (side == 0) == dispatch_first;
      const Mark start = Mark::now();
      if (run_dispatch) {
        through_dispatcher(k);
        dispatch.add(start, Mark::now());
      } else {
        Mark engine_done;
        direct(k, engine_done);
        const Mark end = Mark::now();
        engine.add(start, engine_done);
        encode.add(engine_done, end);
      }
    }
    dispatch_first = !dispatch_first;
    ++k;
  }
  report(state, dispatch, engine, encode);
}

void BM_GetLibraryItem(benchmark::State& state) {
  Subject& s = subject(state.range(0) != 0);
  auto id = [](std::size_t k) { return "item-" + std::to_string((k * 7919) % kItems); };
  interleave(
      state,
      [&](std::size_t k) {
        benchmark::DoNotOptimize(dispatch_and_wait(*s.dispatcher, "desktop_get_library_item",
                                                   "{\"itemId\":\"" + id(k) + "\"}"));
      },
      [&](std::size_t k, Mark& engine_done) {
        const std::string user = s.engine->resolve_effective_user_id(std::nullopt);
        auto item = s.engine->get_library_item(user, id(k));
        if (!item || !item->has_value()) std::abort();
        engine_done = Mark::now();
        benchmark::DoNotOptimize(db::write_optional_library_item(*item));
      });
}

void search(benchmark::State& state, bool selective) {
  Subject& s = subject(state.range(0) != 0);
  auto query = [selective](std::size_t k) {
    return selective ? "topic" + std::to_string((k * 31) % kTopics) : std::string("evidence");
  };
  interleave(
      state,
      [&](std::size_t k) {
        benchmark::DoNotOptimize(dispatch_and_wait(*s.dispatcher, "desktop_search_library_items",
                                                   "{\"query\":\"" + query(k) + "\"}"));
      },
      [&](std::size_t k, Mark& engine_done) {
        const std::string user = s.engine->resolve_effective_user_id(std::nullopt);
        auto items = s.engine->search_library_items(user, query(k), 50);
        if (!items || items->size() != 50) std::abort();
        engine_done = Mark::now();
        benchmark::DoNotOptimize(db::write_library_items(*items));
      });
}

// The frame alone: a command answered from its worker without an engine call
// or a result to write (one whose work has not landed). The floor under every
// command's round trip.
void BM_FrameOnly(benchmark::State& state) {
  shell_commands::CommandDispatcher dispatcher(shell_commands::CommandEnvironment{});
  for (auto _ : state) {
    std::atomic<bool> done{false};
    shell_commands::CommandRequest request{"desktop_pick_folder",
                                           shell_commands::CommandRequest::Body::Json, "{}"};
    shell_commands::ReplyCallback reply = [&](shell_commands::CommandReply) {
      done.store(true, std::memory_order_release);
      done.notify_one();
    };
    if (!dispatcher.dispatch_desktop_command(std::move(request), std::move(reply))) std::abort();
    done.wait(false, std::memory_order_acquire);
  }
}

// A topic word: about 100 matching items, 50 answered.
void BM_SearchSelective(benchmark::State& state) { search(state, true); }
// A word in nearly every item: all 50,000 ranked, 50 answered.
void BM_SearchBroad(benchmark::State& state) { search(state, false); }

}  // namespace

BENCHMARK(BM_FrameOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_GetLibraryItem)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchSelective)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchBroad)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

BENCHMARK_MAIN();
