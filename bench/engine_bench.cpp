// The changes-feed apply through the engine against the store's own calls on
// the same rows of the same store, interleaved in one run.
// Reported: items per second through the engine, the same for the bare store
// calls, and the engine's overhead in percent.
#include <benchmark/benchmark.h>
#include <stdlib.h>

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
#include "support/prose.hpp"
#include "support/temp_dir.hpp"
#include "sync/changes_feed.hpp"

namespace {

using namespace corvenly;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPageSize = 200;
constexpr std::size_t kContentBytes = 50 * 1024;
constexpr const char* kNow = "2026-03-04T05:06:07Z";

using testing::prose;

std::vector<db::LocalLibraryItem> hydrated_items(std::string_view prefix, std::string_view user) {
  std::mt19937 rng(42);
  std::vector<db::LocalLibraryItem> items;
  for (std::size_t i = 0; i < kPageSize; ++i) {
    db::LocalLibraryItem item;
    item.id = std::string(prefix) + std::to_string(i);
    item.user_id = std::string(user);
    item.url = "https://example.org/articles/" + item.id;
    item.title = "Article " + item.id;
    item.excerpt = prose(rng, 240);
    item.content = prose(rng, kContentBytes);
    item.saved_at = "2026-01-01T00:00:00Z";
    item.updated_at = "2026-01-02T00:00:00Z";
    item.fingerprint = "fp-" + item.id;
    items.push_back(std::move(item));
  }
  return items;
}

sync::ChangesFeedPage page_for(const std::vector<db::LocalLibraryItem>& items,
                               std::string_view event_type) {
  sync::ChangesFeedPage page;
  std::uint64_t seq = 1000;
  for (const auto& item : items) {
    page.events.push_back({seq++, std::string(event_type), item.id, kNow});
  }
  page.cursor = "cursor-" + std::to_string(seq);
  return page;
}

// One engine; the bare side uses the engine's own store directly, so both
// sides write the same file, the same log and the same rows.
struct Subject {
  testing::TempDir dir;
  std::unique_ptr<engine::DesktopEngine> engine;

  template <class F>
  auto bare(F&& work) {
    auto guard = engine->store.lock_ignoring_poison();
    return work(*guard);
  }
};

std::unique_ptr<Subject> make_subject(bool on_file) {
  auto subject = std::make_unique<Subject>();
  engine::EngineEnvironment environment;
  environment.hardware = models::profile_for(16ull << 30, "x86_64");
  auto engine = on_file
                    ? engine::DesktopEngine::new_file(subject->dir.path / "engine.sqlite3", environment)
                    : engine::DesktopEngine::new_in_memory(environment);
  if (!engine) std::abort();
  subject->engine = std::move(*engine);
  return subject;
}

void report(benchmark::State& state, double engine_seconds, double bare_seconds) {
  const double items = static_cast<double>(state.iterations() * kPageSize);
  state.counters["items_per_s"] = items / engine_seconds;
  state.counters["bare_items_per_s"] = items / bare_seconds;
  state.counters["overhead_pct"] = (engine_seconds / bare_seconds - 1.0) * 100.0;
}

// 200 update events with their 200 hydrated items of about 50 KB, against
// the store's batch upsert of the same items.
void BM_ApplyHydratedPage(benchmark::State& state) {
  auto subject = make_subject(state.range(0) != 0);
  const auto items = hydrated_items("item-", "u1");
  const auto page = page_for(items, "item.updated");
  double engine_seconds = 0;
  double bare_seconds = 0;
  bool engine_first = true;
  for (auto _ : state) {
    double engine_round = 0;
    double bare_round = 0;
    // Alternating which side runs first keeps warm caches and checkpoints
    // from favouring one of them.
    for (int side = 0; side < 2; ++side) {
      const bool run_engine = (side == 0) == engine_first;
      const auto t0 = Clock::now();
      bool done = false;
      if (run_engine) {
        auto applied = subject->engine->apply_changes_and_hydrate("u1", page, items, kNow);
        done = applied && applied->upserted_count == kPageSize;
      } else {
        auto upserted =
            subject->bare([&](db::LocalDatabase& db) { return db.upsert_library_items_batch(items); });
        done = upserted && *upserted == kPageSize;
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!done) state.SkipWithError("store failure");
      (run_engine ? engine_round : bare_round) = seconds;
    }
    engine_first = !engine_first;
    engine_seconds += engine_round;
    bare_seconds += bare_round;
    state.SetIterationTime(engine_round);
  }
  report(state, engine_seconds, bare_seconds);
}
BENCHMARK(BM_ApplyHydratedPage)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// 200 deletion events and no hydrated items, against the store's deletions
// of the same ids one by one. The items are put back between rounds, untimed.
void BM_ApplyDeletionPage(benchmark::State& state) {
  auto subject = make_subject(state.range(0) != 0);
  const auto items = hydrated_items("gone-", "u1");
  const auto page = page_for(items, "item.deleted");
  double engine_seconds = 0;
  double bare_seconds = 0;
  bool engine_first = true;
  for (auto _ : state) {
    double engine_round = 0;
    double bare_round = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_engine = (side == 0) == engine_first;
      if (!subject->bare([&](db::LocalDatabase& db) { return db.upsert_library_items_batch(items); })) {
        state.SkipWithError("setup");
      }
      const auto t0 = Clock::now();
      std::uint64_t deleted = 0;
      if (run_engine) {
        auto applied = subject->engine->apply_changes_and_hydrate("u1", page, {}, kNow);
        deleted = applied ? applied->deleted_count : 0;
      } else {
        subject->bare([&](db::LocalDatabase& db) {
          for (const auto& item : items) {
            auto removed = db.delete_library_item("u1", item.id);
            deleted += (removed && *removed) ? 1 : 0;
          }
          return 0;
        });
      }
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (deleted != kPageSize) state.SkipWithError("not every item was deleted");
      (run_engine ? engine_round : bare_round) = seconds;
    }
    engine_first = !engine_first;
    engine_seconds += engine_round;
    bare_seconds += bare_round;
    state.SetIterationTime(engine_round);
  }
  report(state, engine_seconds, bare_seconds);
}
BENCHMARK(BM_ApplyDeletionPage)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
