// Offline search at 50,000 items through the store's own code, the previous
// version beside this one in the same run. Two file stores (WAL, as in use)
// hold the same 50,000 items of about 5 KB (words of a 20,000-word
// vocabulary with Zipf frequencies), written by the store's batch upsert in
// batches of 5,000; the previous one has the previous full-text table (no
// prefix index) and is searched with the previous statement.
//  - search, limit 200, queries in the Library box's form ("t"*, "ta"*, ...):
//    one to four letters of typed words, common and rare whole words; p50
//    and p95 of both, alternating which goes first. Every query's results
//    must equal the previous statement's (equal ranks in any order);
//  - batch upsert of 100 items (rewritten and new) into each store;
//  - file sizes after the fill;
//  - the previous store opened by this version: the one-time rebuild of its
//    full-text table, then every query again against the previous results.
// The run exits 1 when results differ, a query finds nothing or a step
// fails, so an empty table is never mistaken for a result.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/local_database.hpp"
#include "db/store_rebuild.hpp"
#include "support/previous_store.hpp"
#include "support/prose.hpp"
#include "support/temp_dir.hpp"

namespace {

using corvenly::db::LocalDatabase;
using corvenly::db::LocalLibraryItem;
using corvenly::testing::RankedItem;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kItems = 50000;
constexpr int kBatch = 5000;
constexpr std::uint64_t kLimit = 200;  // what the Library box asks for
constexpr const char* kUser = "bench-user";
constexpr const char* kPlanted = "xylophonic";  // in 10 items only

bool g_failed = false;

void fail_run(benchmark::State& state, const std::string& why) {
  std::fprintf(stderr, "search_bench FAILED: %s\n", why.c_str());
  g_failed = true;
  state.SkipWithError(why.c_str());
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

std::string box_query(const std::string& typed) { return "\"" + typed + "\"*"; }

LocalLibraryItem make_item(corvenly::testing::TextMaker& maker, std::string id, int i) {
  LocalLibraryItem it;
  it.id = std::move(id);
  it.user_id = kUser;
  it.url = "https://example.org/" + it.id;
  it.title = maker.text(40);
  it.author = "Author " + std::to_string(i % 97);
  it.excerpt = maker.text(200);
  it.content = maker.text(4400);
  if (i % kBatch == 17) *it.content += std::string(" ") + kPlanted;
  it.summary = maker.text(300);
  it.custody_state = i % 3 == 0 ? "kept" : "arrived";
  it.saved_at = "2024-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
  it.updated_at = it.saved_at;
  it.fingerprint = "fp-" + std::to_string(i);
  return it;
}

struct Stores {
  corvenly::testing::TempDir dir;
  fs::path previous_path = dir.path / "previous.sqlite3";
  fs::path current_path = dir.path / "current.sqlite3";
  corvenly::testing::TextMaker maker{11, corvenly::testing::WordFrequencies::zipf};
  std::optional<LocalDatabase> previous;
  std::optional<LocalDatabase> current;
  double previous_fill_ms = 0;
  double current_fill_ms = 0;
  std::map<std::string, std::vector<std::string>> queries;  // by class
  std::string error;
};

// The typed words: two common and two less common words of six letters or
// more, so their first four letters are prefixes of longer words.
std::vector<std::string> typed_words(const corvenly::testing::TextMaker& maker) {
  std::vector<std::string> out;
  for (const std::size_t from : std::initializer_list<std::size_t>{0, 0, 300, 2000}) {
    for (std::size_t r = from;; ++r) {
      const std::string& w = maker.word(r);
      if (w.size() >= 6 && std::find(out.begin(), out.end(), w) == out.end()) {
        out.push_back(w);
        break;
      }
    }
  }
  return out;
}

void build(Stores& s) {
  auto previous = LocalDatabase::open_file(s.previous_path);
  auto current = LocalDatabase::open_file(s.current_path);
  if (!previous || !current) {
    s.error = "open failed";
    return;
  }
  auto made = corvenly::testing::make_previous_version(previous->connection());
  if (!made) {
    s.error = made.error();
    return;
  }
  for (int b = 0; b < kItems / kBatch && s.error.empty(); ++b) {
    std::vector<LocalLibraryItem> items;
    for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) {
      items.push_back(make_item(s.maker, "item-" + std::to_string(i), i));
    }
    // Alternate which store goes first.
    for (int side = 0; side < 2; ++side) {
      const bool prev = (b + side) % 2 == 0;
      const auto start = Clock::now();
      auto done = (prev ? *previous : *current).upsert_library_items_batch(items);
      (prev ? s.previous_fill_ms : s.current_fill_ms) += ms_since(start);
      if (!done) s.error = done.error();
    }
  }
  for (auto* db : {&*previous, &*current}) {
    (void)db->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  s.previous.emplace(std::move(*previous));
  s.current.emplace(std::move(*current));

  const auto words = typed_words(s.maker);
  std::set<char> letters;
  for (const auto& w : words) letters.insert(w[0]);
  for (char c : std::string("taes")) {
    if (letters.size() < 4) letters.insert(c);
  }
  for (char c : letters) s.queries["one letter"].push_back(box_query(std::string(1, c)));
  for (const auto& w : words) {
    s.queries["two letters"].push_back(box_query(w.substr(0, 2)));
    s.queries["three letters"].push_back(box_query(w.substr(0, 3)));
    s.queries["four letters"].push_back(box_query(w.substr(0, 4)));
  }
  for (const std::size_t r : std::initializer_list<std::size_t>{0, 3, 10}) {
    s.queries["common word"].push_back(box_query(s.maker.word(r)));
  }
  for (const std::size_t r : std::initializer_list<std::size_t>{19000, 19999}) {
    s.queries["rare word"].push_back(box_query(s.maker.word(r)));
  }
  s.queries["rare word"].push_back(box_query(kPlanted));
}

Stores& stores() {
  static Stores s;
  static const bool built = (build(s), true);
  (void)built;
  return s;
}

bool ready(benchmark::State& state) {
  Stores& s = stores();
  if (!s.error.empty()) fail_run(state, "building the stores: " + s.error);
  return s.error.empty();
}

// Searches both stores with every query of a class, `reps` rounds.
void BM_Search(benchmark::State& state, const char* klass, int reps) {
  if (!ready(state)) return;
  Stores& s = stores();
  const auto& queries = s.queries[klass];
  for (auto _ : state) {
    std::vector<double> now;
    std::vector<double> before;
    double hits = 0;
    for (int rep = 0; rep < reps; ++rep) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const std::string& query = queries[q];
        std::vector<RankedItem> old_items;
        std::vector<LocalLibraryItem> new_items;
        for (int side = 0; side < 2; ++side) {
          const bool old_side = (rep + q + side) % 2 == 0;
          const auto start = Clock::now();
          if (old_side) {
            auto got =
                corvenly::testing::previous_search(s.previous->connection(), kUser, query, kLimit);
            before.push_back(ms_since(start));
            if (!got) return fail_run(state, query + " (previous): " + got.error());
            old_items = std::move(*got);
          } else {
            auto got = s.current->search_library_items(kUser, query, kLimit);
            now.push_back(ms_since(start));
            if (!got) return fail_run(state, query + ": " + got.error());
            new_items = std::move(*got);
          }
        }
        if (new_items.empty()) return fail_run(state, query + " found nothing");
        if (!corvenly::testing::same_ranking(old_items, new_items, kLimit, s.current->connection(),
                                             query)) {
          return fail_run(state, query + ": results differ from the previous statement's");
        }
        hits += static_cast<double>(new_items.size());
      }
    }
    if (now.empty()) return fail_run(state, std::string(klass) + ": nothing measured");
    double total = 0;
    for (double t : now) total += t;
    state.SetIterationTime(total / 1e3);
    state.counters["p50_ms"] = percentile(now, 0.50);
    state.counters["p95_ms"] = percentile(now, 0.95);
    state.counters["prev_p50_ms"] = percentile(before, 0.50);
    state.counters["prev_p95_ms"] = percentile(before, 0.95);
    state.counters["p50_ratio"] = percentile(now, 0.50) / percentile(before, 0.50);
    state.counters["p95_ratio"] = percentile(now, 0.95) / percentile(before, 0.95);
    state.counters["hits"] = hits / static_cast<double>(now.size());
    state.counters["queries"] = static_cast<double>(queries.size());
  }
  std::string label;
  for (const auto& q : queries) label += (label.empty() ? "" : " ") + q;
  state.SetLabel(label);
}

void BM_FileSize(benchmark::State& state) {
  if (!ready(state)) return;
  Stores& s = stores();
  for (auto _ : state) {
    for (auto* db : {&*s.previous, &*s.current}) {
      (void)db->connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    const double prev = static_cast<double>(fs::file_size(s.previous_path));
    const double cur = static_cast<double>(fs::file_size(s.current_path));
    state.counters["prev_MB"] = prev / 1e6;
    state.counters["MB"] = cur / 1e6;
    state.counters["size_ratio"] = cur / prev;
    state.counters["prev_fill_items_per_s"] = kItems / (s.previous_fill_ms / 1e3);
    state.counters["fill_items_per_s"] = kItems / (s.current_fill_ms / 1e3);
    state.counters["fill_ratio"] = s.current_fill_ms / s.previous_fill_ms;
  }
}

// Batches of 100 items into both stores, alternating which goes first:
// rewrites of stored items with new texts, or new items. FTS5 merges its
// segments now and then inside a commit, so single batches vary widely; the
// mean is the cost a sync pays over many pages.
void BM_Upsert100(benchmark::State& state, bool rewrite) {
  if (!ready(state)) return;
  Stores& s = stores();
  constexpr int kRounds = 40;
  for (auto _ : state) {
    std::vector<double> now;
    std::vector<double> before;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<LocalLibraryItem> batch;
      for (int k = 0; k < 100; ++k) {
        const int i = (round * 100 + k) * 487 % kItems;
        const std::string id = rewrite ? "item-" + std::to_string(i)
                                       : "new-" + std::to_string(round) + "-" + std::to_string(k);
        batch.push_back(make_item(s.maker, id, i));
      }
      for (int side = 0; side < 2; ++side) {
        const bool prev = (round + side) % 2 == 0;
        const auto start = Clock::now();
        auto done = (prev ? *s.previous : *s.current).upsert_library_items_batch(batch);
        (prev ? before : now).push_back(ms_since(start));
        if (!done) return fail_run(state, "upsert: " + done.error());
      }
    }
    double total = 0;
    for (double t : now) total += t;
    state.SetIterationTime(total / 1e3);
    state.counters["p50_ms"] = percentile(now, 0.50);
    state.counters["p95_ms"] = percentile(now, 0.95);
    state.counters["prev_p50_ms"] = percentile(before, 0.50);
    state.counters["prev_p95_ms"] = percentile(before, 0.95);
    state.counters["p50_ratio"] = percentile(now, 0.50) / percentile(before, 0.50);
    double before_total = 0;
    for (double t : before) before_total += t;
    state.counters["mean_ms"] = total / kRounds;
    state.counters["prev_mean_ms"] = before_total / kRounds;
    state.counters["mean_ratio"] = total / before_total;
  }
}

// The previous store opened by this version: the rebuild's time, then every
// query of every class against the previous statement's results on the same
// rows, taken just before.
void BM_OpenMigratesPrevious(benchmark::State& state) {
  if (!ready(state)) return;
  Stores& s = stores();
  for (auto _ : state) {
    std::map<std::string, std::vector<RankedItem>> expected;
    for (const auto& [klass, queries] : s.queries) {
      for (const auto& q : queries) {
        auto got = corvenly::testing::previous_search(s.previous->connection(), kUser, q, kLimit);
        if (!got) return fail_run(state, q + " (previous): " + got.error());
        expected[q] = std::move(*got);
      }
    }
    s.previous.reset();
    // What the files beside the store take at each step of the rebuild: the
    // store, its log and the new file.
    auto on_disk = [&s](const char* suffix) {
      std::error_code none;
      const auto size = fs::file_size(s.previous_path.string() + suffix, none);
      return none ? 0.0 : static_cast<double>(size) / 1e6;
    };
    const double file_before = on_disk("");
    double peak = file_before;
    double wal_peak = 0;
    std::uint64_t steps = 0;
    corvenly::db::OpenOptions options;
    options.progress = [&](std::uint64_t) {
      ++steps;
      wal_peak = std::max(wal_peak, on_disk("-wal"));
      peak = std::max(peak, on_disk("") + on_disk("-wal") + on_disk(".rebuild"));
    };
    double needed = 0;
    if (auto raw = corvenly::db::Connection::open(s.previous_path.string())) {
      if (auto room = corvenly::db::rebuild_space_needed(*raw)) needed = static_cast<double>(*room) / 1e6;
    }
    const auto start = Clock::now();
    auto migrated = LocalDatabase::open_file(s.previous_path, options);
    const double took = ms_since(start);
    if (!migrated) return fail_run(state, "migration: " + migrated.error());
    if (migrated->rebuild().kind != corvenly::db::Rebuild::Done) {
      return fail_run(state, "the rebuild did not run: " + migrated->rebuild().error);
    }
    state.SetIterationTime(took / 1e3);
    state.counters["open_ms"] = took;
    state.counters["steps"] = static_cast<double>(steps);
    state.counters["file_MB_before"] = file_before;
    state.counters["room_MB_asked"] = needed;
    state.counters["peak_MB_on_disk"] = peak;
    state.counters["wal_MB_peak"] = wal_peak;
    state.counters["wal_MB_after"] = on_disk("-wal");
    state.counters["file_MB_after"] = on_disk("");
    for (const auto& [q, items] : expected) {
      auto got = migrated->search_library_items(kUser, q, kLimit);
      if (!got) return fail_run(state, q + " (migrated): " + got.error());
      if (got->empty() ||
          !corvenly::testing::same_ranking(items, *got, kLimit, migrated->connection(), q)) {
        return fail_run(state, q + ": the migrated store answers otherwise");
      }
    }
    state.counters["queries_checked"] = static_cast<double>(expected.size());
    s.previous.emplace(std::move(*migrated));
  }
}

BENCHMARK(BM_FileSize)->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, one_letter, "one letter", 5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, two_letters, "two letters", 10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, three_letters, "three letters", 10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, four_letters, "four letters", 10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, common_word, "common word", 10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Search, rare_word, "rare word", 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Upsert100, rewritten, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Upsert100, new_items, false)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_OpenMigratesPrevious)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (ran == 0) {
    std::fprintf(stderr, "search_bench FAILED: no benchmark ran\n");
    return 1;
  }
  return g_failed ? 1 : 0;
}
