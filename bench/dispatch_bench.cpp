// A command's round trip through the dispatcher (decode on a worker, the
// engine calls, JSON encoding, the reply) against the same engine calls made
// directly, interleaved in one run on a store of 50,000 items.
// Reported per call (medians): microseconds each way, the dispatch overhead
// in microseconds and in percent of the direct engine call, and the part of
// it that is not the writing of the reply's JSON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/local_database.hpp"
#include "engine/desktop_engine.hpp"
#include "models/hardware.hpp"
#include "shell_commands/dispatcher.hpp"
#include "support/prose.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace corvenly;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kItems = 50'000;
constexpr std::size_t kTopics = 500;  // each topic word is in about 100 items
constexpr std::size_t kContentBytes = 1024;

using testing::prose;

// The engine over 50,000 items of "local-user" and the dispatcher over it;
// built once per store kind.
struct Subject {
  testing::TempDir dir;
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
  auto made = on_file ? engine::DesktopEngine::new_file(slot->dir.path / "bench.sqlite3", environment)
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

struct Samples {
  std::vector<double> dispatch, engine, encode, overhead, frame;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Medians of the per-call times in microseconds, so a call that the busy
// machine delays does not move the figures. The overheads are medians of the
// per-iteration differences between the two sides on the same id or query.
void report(benchmark::State& state, const Samples& samples) {
  const double engine = median(samples.engine);
  const double overhead = median(samples.overhead);
  const double frame = median(samples.frame);
  state.counters["dispatch_us"] = median(samples.dispatch);
  state.counters["engine_us"] = engine;
  // Writing the engine's result as the reply's JSON, timed on the direct side.
  state.counters["encode_us"] = median(samples.encode);
  state.counters["overhead_us"] = overhead;
  state.counters["overhead_pct"] = overhead / engine * 100.0;
  // What the frame adds beyond writing the reply: decoding, the worker
  // hand-off and the reply.
  state.counters["frame_us"] = frame;
  state.counters["frame_pct"] = frame / engine * 100.0;
}

double micros_since(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::micro>(to - from).count();
}

// Runs both sides once per iteration on the same k, alternating which goes
// first. `direct` makes the engine calls, sets `engine_done`, then writes the
// reply's JSON.
template <class Dispatch, class Direct>
void interleave(benchmark::State& state, Dispatch&& through_dispatcher, Direct&& direct) {
  Samples samples;
  bool dispatch_first = true;
  std::size_t k = 0;
  for (auto _ : state) {
    double dispatch_us = 0;
    double engine_us = 0;
    double encode_us = 0;
    for (int side = 0; side < 2; ++side) {
      const bool run_dispatch = (side == 0) == dispatch_first;
      const auto start = SteadyClock::now();
      if (run_dispatch) {
        through_dispatcher(k);
        dispatch_us = micros_since(start, SteadyClock::now());
      } else {
        SteadyClock::time_point engine_done;
        direct(k, engine_done);
        const auto end = SteadyClock::now();
        engine_us = micros_since(start, engine_done);
        encode_us = micros_since(engine_done, end);
      }
    }
    samples.dispatch.push_back(dispatch_us);
    samples.engine.push_back(engine_us);
    samples.encode.push_back(encode_us);
    samples.overhead.push_back(dispatch_us - engine_us);
    samples.frame.push_back(dispatch_us - engine_us - encode_us);
    dispatch_first = !dispatch_first;
    ++k;
  }
  report(state, samples);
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
      [&](std::size_t k, SteadyClock::time_point& engine_done) {
        const std::string user = s.engine->resolve_effective_user_id(std::nullopt);
        auto item = s.engine->get_library_item(user, id(k));
        if (!item || !item->has_value()) std::abort();
        engine_done = SteadyClock::now();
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
      [&](std::size_t k, SteadyClock::time_point& engine_done) {
        const std::string user = s.engine->resolve_effective_user_id(std::nullopt);
        auto items = s.engine->search_library_items(user, query(k), 50);
        if (!items || items->size() != 50) std::abort();
        engine_done = SteadyClock::now();
        benchmark::DoNotOptimize(db::write_library_items(*items));
      });
}

// The frame alone: a command that its frame answers on the worker before any
// engine call (no engine is registered here). The floor under every
// command's round trip.
void BM_FrameOnly(benchmark::State& state) {
  shell_commands::CommandDispatcher dispatcher(shell_commands::CommandEnvironment{});
  for (auto _ : state) {
    std::atomic<bool> done{false};
    shell_commands::CommandRequest request{"desktop_get_library_item",
                                           shell_commands::CommandRequest::Body::Json, "{}"};
    shell_commands::ReplyCallback reply = [&](shell_commands::CommandReply) {
      done.store(true, std::memory_order_release);
      done.notify_one();
    };
    if (!dispatcher.dispatch_desktop_command(std::move(request), std::move(reply))) std::abort();
    done.wait(false, std::memory_order_acquire);
  }
}

// The JSON library's own road, the baseline of the writer: the item as an
// ordered_json tree, then the library's escaping serializer.
std::string library_dump(const std::vector<db::LocalLibraryItem>& items) {
  using J = nlohmann::ordered_json;
  const auto opt = [](const auto& value) { return value ? J(*value) : J(nullptr); };
  J array = J::array();
  for (const auto& i : items) {
    J o = J::object();
    o["id"] = i.id;
    o["user_id"] = i.user_id;
    o["source_type"] = i.source_type;
    o["url"] = i.url;
    o["guid"] = i.guid;
    o["title"] = i.title;
    o["author"] = opt(i.author);
    o["excerpt"] = opt(i.excerpt);
    o["content"] = opt(i.content);
    o["summary"] = opt(i.summary);
    o["transcript"] = opt(i.transcript);
    o["custody_state"] = i.custody_state;
    o["processing_depth"] = i.processing_depth;
    o["space_id"] = opt(i.space_id);
    o["notes"] = opt(i.notes);
    o["visual_map"] = opt(i.visual_map);
    o["visual_map_status"] = i.visual_map_status;
    o["marks_json"] = opt(i.marks_json);
    o["marks_status"] = i.marks_status;
    o["audio_status"] = opt(i.audio_status);
    o["audio_path"] = opt(i.audio_path);
    o["read_progress_pct"] = opt(i.read_progress_pct);
    o["is_read"] = i.is_read;
    o["is_starred"] = i.is_starred;
    o["source_sha256"] = opt(i.source_sha256);
    o["saved_at"] = i.saved_at;
    o["updated_at"] = i.updated_at;
    o["fingerprint"] = opt(i.fingerprint);
    array.push_back(std::move(o));
  }
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writing one search reply (50 items) with the program's writer against the
// JSON library's tree and serializer, interleaved; aborts unless both give
// the same bytes.
void BM_EncodeSearchReply(benchmark::State& state) {
  Subject& s = subject(false);
  auto items = s.engine->search_library_items("local-user", "topic7", 50);
  if (!items || items->size() != 50) std::abort();
  if (db::write_library_items(*items) != library_dump(*items)) std::abort();
  std::vector<double> writer, library;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = SteadyClock::now();
    auto text = db::write_library_items(*items);
    auto middle = SteadyClock::now();
    benchmark::DoNotOptimize(library_dump(*items));
    auto end = SteadyClock::now();
    bytes = text.size();
    benchmark::DoNotOptimize(text);
    writer.push_back(micros_since(start, middle));
    library.push_back(micros_since(middle, end));
  }
  const double w = median(writer);
  const double l = median(library);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["writer_us"] = w;
  state.counters["library_us"] = l;
  state.counters["writer_ns_per_byte"] = w * 1000.0 / static_cast<double>(bytes);
  state.counters["speedup"] = l / w;
}

// A topic word: about 100 matching items, 50 answered.
void BM_SearchSelective(benchmark::State& state) { search(state, true); }
// A word in nearly every item: all 50,000 ranked, 50 answered.
void BM_SearchBroad(benchmark::State& state) { search(state, false); }

}  // namespace

BENCHMARK(BM_FrameOnly)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncodeSearchReply)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetLibraryItem)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchSelective)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchBroad)
    ->ArgName("file")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

BENCHMARK_MAIN();
