// The strict JSON reader against a plain nlohmann parse of the same bytes,
// in the same run, the side that goes first alternating:
//  - a changes-feed page of 80,000 events (the `page` argument of
//    desktop_apply_changes_and_hydrate, as the command decodes it);
//  - a release manifest of about 3 MB (a few platform entries and a long
//    list of small objects under a key the reader ignores), as the release
//    check reads it.
// Each reports the reader alone, the reader with the record reading, and the
// plain parse; the goal is the reader within 2x of the plain parse.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/json_record.hpp"
#include "shell_commands/arguments.hpp"
#include "sync/changes_feed.hpp"
#include "updater/manifest.hpp"

namespace {

using corvenly::json::Json;
using Clock = std::chrono::steady_clock;

constexpr int kEvents = 80000;
constexpr int kPlatforms = 8;
constexpr int kHistory = 90000;

std::string changes_arguments() {
  std::string out = R"({"page":{"events":[)";
  for (int i = 0; i < kEvents; ++i) {
    if (i > 0) out += ',';
    out += R"({"seq":)" + std::to_string(1000 + i) + R"(,"event_type":")" +
           (i % 5 == 0 ? "item.deleted" : "item.updated") + R"(","item_id":"item-)" +
           std::to_string(i % 20000) + R"(","timestamp":"2024-05-01T09:30:00.000Z"})";
  }
  out += R"(],"cursor":"c-81000","cursor_expired":false,"oldest_retained_seq":1},)";
  out += R"("hydratedItems":[],"nowIso":"2024-05-01T09:30:00Z"})";
  return out;
}

// Real platform entries and, under a key the reader does not list, a long
// release history of small objects: about 3 MB.
std::string manifest() {
  const std::string signature(300, 'S');
  std::string out = R"({"version":"9.9.9","build":999,"notes":"Fixes.","platforms":{)";
  for (int i = 0; i < kPlatforms; ++i) {
    if (i > 0) out += ',';
    out += R"("linux-variant-)" + std::to_string(i) + R"(":{"signature":")" + signature +
           R"(","url":"https://downloads.example.org/corvenly/9.9.9/linux-variant-)" +
           std::to_string(i) + R"(.tar.gz"})";
  }
  out += R"(},"history":[)";
  for (int i = 0; i < kHistory; ++i) {
    if (i > 0) out += ',';
    out += R"({"version":"1.)" + std::to_string(i / 100) + "." + std::to_string(i % 100) +
           R"(","build":)" + std::to_string(i) + "}";
  }
  out += "]}";
  return out;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class F>
double timed(F&& work) {
  const auto start = Clock::now();
  work();
  return seconds_since(start);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

// Runs the three sides in turn, rotating which goes first.
template <class Reader, class Record>
void compare(benchmark::State& state, const std::string& text, Reader&& reader, Record&& record) {
  // One untimed round first: the first parse of a run pays for fresh pages.
  benchmark::DoNotOptimize(reader(text));
  benchmark::DoNotOptimize(record(text));
  benchmark::DoNotOptimize(Json::parse(text));
  double strict = 0;
  double with_record = 0;
  double plain = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      switch ((turn + k) % 3) {
        case 0:
          strict += timed([&] { benchmark::DoNotOptimize(reader(text)); });
          break;
        case 1:
          with_record += timed([&] { benchmark::DoNotOptimize(record(text)); });
          break;
        default:
          plain += timed([&] { benchmark::DoNotOptimize(Json::parse(text)); });
      }
    }
    ++turn;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
  state.counters["reader_ms"] = strict / n * 1e3;
  state.counters["record_ms"] = with_record / n * 1e3;
  state.counters["plain_ms"] = plain / n * 1e3;
  state.counters["reader_to_plain"] = strict / plain;
  state.counters["record_to_plain"] = with_record / plain;
}

void BM_ChangesPage80k(benchmark::State& state) {
  const std::string text = changes_arguments();
  auto decode = [](const std::string& t) {
    corvenly::shell_commands::Arguments args("desktop_apply_changes_and_hydrate",
                                             corvenly::shell_commands::CommandRequest::Body::Json, t);
    auto page = args.value("page", corvenly::sync::changes_feed_page_shape(),
                           corvenly::sync::read_changes_feed_page);
    if (!page || page->events.size() != kEvents) die(page ? "short page" : page.error());
    return page->events.size();
  };
  auto reader = [](const std::string& t) {
    auto parsed = corvenly::json::parse(t);
    if (!parsed) die(parsed.error());
    return parsed->size();
  };
  compare(state, text, reader, decode);
}
BENCHMARK(BM_ChangesPage80k)->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_ReleaseManifest3MB(benchmark::State& state) {
  const std::string text = manifest();
  auto reader = [](const std::string& t) {
    auto parsed = corvenly::json::parse(t, [](auto, auto) { return true; });
    if (!parsed) die(parsed.error());
    return parsed->size();
  };
  auto record = [](const std::string& t) {
    auto read = corvenly::updater::read_release_manifest(t);
    if (!read || read->platforms.size() != kPlatforms) die(read ? "short manifest" : read.error());
    return read->platforms.size();
  };
  compare(state, text, reader, record);
}
BENCHMARK(BM_ReleaseManifest3MB)->Unit(benchmark::kMillisecond)->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
