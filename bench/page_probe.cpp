// The page's own costs in the real window: the program of the fake-service
// build runs its start-up in this process as the page end-to-end tests run
// it (tests/e2e/page/page_harness.hpp), over a real store in a fresh HOME,
// and page script is evaluated in its view. Every figure has its baseline
// from the same run. One case per process, since the program runs once per
// process; bench/page_bench runs them under the fake service's port lock.
//
//   page_probe preload  desktop_list_library_items (limit 1,500 over items
//                       of about 5 KB) and desktop_get_all_api_cache (2,000
//                       entries) invoked from page script, until the page
//                       holds the values, against the same calls handed to
//                       the program's command handler directly; with where
//                       the page's time goes.
//   page_probe pass     a daemon pass when nothing changed (feed page empty,
//                       inventory 304), from the sync-now event to its
//                       banner, against the fake service's answer times for
//                       the same two requests (timed by curl).
//   page_probe search   typing in the Library's search box over 50,000
//                       mirrored items of a Zipf vocabulary, offline, keys
//                       600 ms and 100 ms apart: keystroke to the first
//                       painted list showing its text or a newer one
//                       (every keystroke must get one), against the same
//                       searches through the program's command handler.
//   page_probe applying the same typing over the same store while one item
//                       of 200 MB is applied (handed to the program's
//                       command handler as the page's sync hands a feed
//                       page), against the same typing with no apply under
//                       way.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.hpp"
#include "db/library_item.hpp"
#include "db/records.hpp"
#include "db/sqlite.hpp"
#include "e2e/page/page_harness.hpp"
#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "probe_common.hpp"
#include "shell_commands/startup.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/prose.hpp"

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;  // measured rounds of each side, after one warm-up

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Milliseconds since the epoch: the clock the page's performance.timeOrigin
// + performance.now() reads.
double epoch_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const double at = q * static_cast<double>(values.size() - 1);
  const auto low = static_cast<std::size_t>(std::floor(at));
  const auto high = static_cast<std::size_t>(std::ceil(at));
  return values[low] + (values[high] - values[low]) * (at - static_cast<double>(low));
}
double median(const std::vector<double>& values) { return quantile(values, 0.5); }
double p95(const std::vector<double>& values) { return quantile(values, 0.95); }

std::string load_average() {
  double loads[3] = {0, 0, 0};
  if (::getloadavg(loads, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", loads[0], loads[1], loads[2]);
  return text;
}

// Minor page faults so far: of this process (the program's UI process) and
// of the processes below it (the web and network processes). Touching fresh
// memory is most of what copying a large reply costs on a virtual machine.
struct Faults {
  long ui = 0;
  long web = 0;
};
Faults minor_faults() {
  Faults out;
  rusage usage{};
  if (::getrusage(RUSAGE_SELF, &usage) == 0) out.ui = usage.ru_minflt;
  for (pid_t pid : probe::descendants(::getpid())) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 10 && rest >> field; ++i) {
      if (i == 10) out.web += std::atol(field.c_str());
    }
  }
  return out;
}

// The answer of a call made beside the page's: when the program handed it
// back (on whichever thread) and how long it was.
class RecordingSink final : public platform::ReplySink {
 public:
  void deliver(platform::CommandReply reply) override {
    at = Clock::now();
    ok = reply.has_value();
    bytes = ok ? reply->size() : 0;
    if (!ok) error = reply.error();
    done.store(true, std::memory_order_release);
  }
  Clock::time_point at;
  bool ok = false;
  std::size_t bytes = 0;
  std::string error;
  std::atomic<bool> done{false};
};

// A page call as the program saw it: when it arrived and when the program
// answered it (epoch ms), and the reply's bytes.
struct TappedCall {
  std::string name;
  double in_ms = 0;
  double out_ms = 0;
  std::size_t bytes = 0;
  long faults = 0;  // minor page faults of the UI process while the program had it
};

long ui_faults() {
  rusage usage{};
  return ::getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_minflt : 0;
}

class TapLog {
 public:
  // A call's number counts every call since the start, so an answer that
  // comes after its call was taken finds nothing to mark.
  std::size_t add(std::string name) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(name), epoch_ms(), 0, 0, ui_faults()});
    return taken_ + calls_.size() - 1;
  }
  void answered(std::size_t number, std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (number < taken_) return;
    const std::size_t index = number - taken_;
    calls_[index].out_ms = epoch_ms();
    calls_[index].bytes = bytes;
    calls_[index].faults = ui_faults() - calls_[index].faults;
  }
  std::vector<TappedCall> take() {
    std::lock_guard lock(mutex_);
    taken_ += calls_.size();
    return std::exchange(calls_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<TappedCall> calls_;
  std::size_t taken_ = 0;
};

class TimingSink final : public platform::ReplySink {
 public:
  TimingSink(platform::Responder inner, TapLog& log, std::size_t index)
      : inner_(std::move(inner)), log_(log), index_(index) {}
  void deliver(platform::CommandReply reply) override {
    log_.answered(index_, reply ? reply->size() : 0);
    inner_.reply(std::move(reply));
  }

 private:
  platform::Responder inner_;
  TapLog& log_;
  std::size_t index_;
};

struct NativeAnswer {
  double ms = NAN;
  std::size_t bytes = 0;
};

// Page-side helpers, installed once: the page's command requests and
// responses seen as they pass (by id, epoch ms). Both are events on the
// document whose text is "<id>\n<JSON>"; a request is read from its head
// only and a response to its id, so watching costs next to nothing.
constexpr const char* kIpcWatcher = R"JS(
  if (!window.__probe) {
    const p = window.__probe = { requests: [], responses: new Map() };
    const at = () => performance.timeOrigin + performance.now();
    document.addEventListener('corvenly-ipc:request', (event) => {
      const m = /^(\d+)\n\{"name":"([^"]+)"/.exec(String(event.detail).slice(0, 200));
      if (m) p.requests.push({ id: Number(m[1]), name: m[2], t: at() });
    }, true);
    document.addEventListener('corvenly-ipc:response', (event) => {
      const detail = String(event.detail);
      p.responses.set(Number(detail.slice(0, detail.indexOf('\n'))), at());
    }, true);
  }
  return 'watching';
)JS";

class Probe : public PageE2E {
 public:
  void TestBody() override {}
  void start() { SetUp(); }
  void finish() { TearDown(); }
  bool failed() const { return HasFailure(); }

  int preload();
  int pass();
  int search();
  int applying();

 private:
  NativeAnswer native(const std::string& name, const std::string& args) {
    auto sink = std::make_shared<RecordingSink>();
    platform::Invocation call{name, args, &app(), "main", platform::Responder(sink)};
    const auto start = Clock::now();
    if (!native_command(call)) return {};
    return answer_of(name, *sink, start, 60000);
  }
  // A call handed to the program's command handler, not waited for.
  std::shared_ptr<RecordingSink> hand(const std::string& name, std::string args) {
    auto sink = std::make_shared<RecordingSink>();
    platform::Invocation call{name, std::move(args), &app(), "main", platform::Responder(sink)};
    return native_command(call) ? sink : nullptr;
  }
  NativeAnswer answer_of(const std::string& name, RecordingSink& sink, Clock::time_point start, int timeout_ms) {
    if (!wait_until([&] { return sink.done.load(std::memory_order_acquire); }, timeout_ms) || !sink.ok) {
      std::fprintf(stderr, "page_probe: %s failed: %s\n", name.c_str(), sink.error.c_str());
      return {};
    }
    return {ms_between(start, sink.at), sink.bytes};
  }

  void tap_page_calls() {
    command_tap = [this](platform::Invocation& call) {
      const auto index = tapped_.add(call.name);
      call.responder = platform::Responder(std::make_shared<TimingSink>(std::move(call.responder), tapped_, index));
    };
  }

  fs::path store_file() {
    const auto support = identity::support_dir_location();
    if (!identity::ensure_support_dir(support)) return {};
    return support.dir / shell_commands::kStoreFileName;
  }

  TapLog tapped_;
};

// ---- shared fixtures

// An item of about 5 KB of text (title, author, excerpt, content, summary),
// as the store benchmark makes them.
db::LocalLibraryItem make_item(TextMaker& maker, int i, const std::string& user) {
  db::LocalLibraryItem it;
  it.id = "item-" + std::to_string(i);
  it.user_id = user;
  it.url = "https://example.org/articles/" + it.id;
  it.guid = it.id;
  it.title = "Article " + std::to_string(i) + " " + maker.text(40);
  it.author = "Author " + std::to_string(i % 97);
  it.excerpt = maker.text(200);
  it.content = maker.text(4400);
  it.summary = maker.text(300);
  it.custody_state = "kept";
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2025-%02d-%02dT%02d:%02d:00Z", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
  it.saved_at = stamp;
  it.updated_at = stamp;
  it.fingerprint = "fp-" + it.id;
  return it;
}

bool fill_items(const fs::path& store, int count, TextMaker& maker) {
  auto engine = engine::DesktopEngine::new_file(store);
  if (!engine) {
    std::fprintf(stderr, "page_probe: %s\n", engine.error().c_str());
    return false;
  }
  std::vector<db::LocalLibraryItem> batch;
  for (int i = 0; i < count; ++i) {
    batch.push_back(make_item(maker, i, db::kLocalUser));
    if (batch.size() == 5000 || i + 1 == count) {
      auto guard = (*engine)->store.lock_ignoring_poison();
      if (auto written = guard->upsert_library_items_batch(batch); !written) {
        std::fprintf(stderr, "page_probe: %s\n", written.error().c_str());
        return false;
      }
      batch.clear();
    }
  }
  return true;
}

// ---- boot preload

int Probe::preload() {
  constexpr int kItems = 3000;       // the store holds more than the preload reads
  constexpr int kCacheEntries = 2000;
  constexpr int kListLimit = 1500;
  TextMaker maker(5);
  {
    const auto store = store_file();
    if (store.empty() || !fill_items(store, kItems, maker)) return 1;
    // The API cache as the page leaves it: single-item answers (the item's
    // JSON, about 5 KB) under their keys.
    auto engine = engine::DesktopEngine::new_file(store);
    if (!engine) return 1;
    auto guard = (*engine)->store.lock_ignoring_poison();
    auto tx = db::Transaction::begin(guard->connection());
    if (!tx) return 1;
    for (int i = 0; i < kCacheEntries; ++i) {
      const auto item = make_item(maker, i, "fake-user-1");
      const json::Json body = {{"id", item.id},
                               {"title", item.title},
                               {"url", item.url},
                               {"author", *item.author},
                               {"excerpt", *item.excerpt},
                               {"content", *item.content},
                               {"summary", *item.summary},
                               {"source_type", "article"},
                               {"custody_state", "kept"},
                               {"saved_at", item.saved_at},
                               {"updated_at", item.updated_at},
                               {"marks", json::Json::array()},
                               {"marks_status", "ready"},
                               {"visual_map_status", "pending"},
                               {"is_read", false},
                               {"is_starred", false}};
      if (!guard->put_api_cache(db::kLocalUser, "/api/v2/saved/items/" + item.id, body.dump(), 1767225600000 + i)) return 1;
    }
    if (!tx->commit()) return 1;
  }

  struct Side {
    std::vector<double> page, native, engine, encode;
    std::vector<double> to_native, in_native, back_to_page, page_parse, parse, stringify;
    std::vector<double> page_ui_faults, page_web_faults, native_faults;
    std::size_t bytes = 0;
    std::size_t chars = 0;
    std::size_t count = 0;
  };
  Side list, cache, both;
  const std::string list_args = R"({"spaceId":null,"limit":)" + std::to_string(kListLimit) + "}";
  const std::string cache_args = R"({"limit":)" + std::to_string(kCacheEntries) + "}";

  run_program([&] {
    if (!wait_for(std::string("document.querySelector('") + kFrameSelector + "')")) return;
    pause(3000);  // the page's own start (its preload, the daemon's first pass) is over
    tap_page_calls();
    eval(kIpcWatcher);
    auto engine = app().state().get<engine::DesktopEngine>();

    // One command from page script: until the page holds the parsed value,
    // with the times the value passed each step.
    auto page_call = [&](const std::string& name, const std::string& args, Side& side, bool record) {
      tapped_.take();
      const auto before = minor_faults();
      const auto seen = eval_json(R"(
        const at = () => performance.timeOrigin + performance.now();
        const p = window.__probe; p.requests = []; p.responses.clear();
        const t0 = at();
        const value = await window.__CORVENLY_IPC__.invoke(')" + name + "', " + args + R"();
        const t1 = at();
        const request = p.requests.find((r) => r.name === ')" + name + R"(');
        return JSON.stringify({ t0, t1, request: request ? request.t : null,
                                response: (request && p.responses.get(request.id)) ?? null, count: value.length });)",
                                  60000);
      const auto after = minor_faults();
      const auto calls = tapped_.take();
      const auto call = std::find_if(calls.begin(), calls.end(), [&](const TappedCall& c) { return c.name == name; });
      if (!seen.is_object() || !seen.value("request", json::Json()).is_number() ||
          !seen.value("response", json::Json()).is_number() || call == calls.end()) {
        std::fprintf(stderr, "page_probe: %s from the page: %s\n", name.c_str(), seen.dump().c_str());
        return;
      }
      if (!record) return;
      side.page.push_back(seen["t1"].get<double>() - seen["t0"].get<double>());
      side.to_native.push_back(call->in_ms - seen["request"].get<double>());
      side.in_native.push_back(call->out_ms - call->in_ms);
      side.back_to_page.push_back(seen["response"].get<double>() - call->out_ms);
      side.page_parse.push_back(seen["t1"].get<double>() - seen["response"].get<double>());
      side.page_ui_faults.push_back(static_cast<double>(after.ui - before.ui));
      side.page_web_faults.push_back(static_cast<double>(after.web - before.web));
      side.bytes = call->bytes;
      side.count = seen["count"].get<std::size_t>();
    };
    // The JSON work of page script on a reply of this size, timed alone
    // after the timed calls (its garbage would weigh on them): a parse of
    // the value's text and a write of the value.
    auto page_json = [&](const std::string& name, const std::string& args, Side& side) {
      const auto seen = eval_json(R"(
        const value = await window.__CORVENLY_IPC__.invoke(')" + name + "', " + args + R"();
        const text = JSON.stringify(value);
        const s0 = performance.now();
        const again = JSON.parse(text);
        const s1 = performance.now();
        JSON.stringify(again);
        const s2 = performance.now();
        return JSON.stringify({ chars: text.length, parse: s1 - s0, stringify: s2 - s1 });)",
                                  60000);
      if (!seen.is_object()) return;
      side.parse.push_back(seen["parse"].get<double>());
      side.stringify.push_back(seen["stringify"].get<double>());
      side.chars = seen["chars"].get<std::size_t>();
    };
    auto native_call = [&](const std::string& name, const std::string& args, Side& side, bool record) {
      const auto before = minor_faults();
      const auto answer = native(name, args);
      const auto after = minor_faults();
      if (record) {
        side.native.push_back(answer.ms);
        side.native_faults.push_back(static_cast<double>(after.ui - before.ui));
      }
    };
    // The engine's read and the reply's encoding, apart.
    auto engine_list = [&](bool record) {
      const auto t0 = Clock::now();
      auto items = engine->list_library_items(db::kLocalUser, std::nullopt, kListLimit);
      const auto t1 = Clock::now();
      const auto text = db::write_library_items(items ? *items : std::vector<db::LocalLibraryItem>{});
      const auto t2 = Clock::now();
      if (record) {
        list.engine.push_back(ms_between(t0, t1));
        list.encode.push_back(ms_between(t1, t2));
      }
    };
    auto engine_cache = [&](bool record) {
      const auto t0 = Clock::now();
      auto entries = engine->get_all_api_cache(db::kLocalUser, kCacheEntries);
      const auto t1 = Clock::now();
      const auto text = db::write_api_cache_entries(entries ? *entries : std::vector<db::LocalApiCacheEntry>{});
      const auto t2 = Clock::now();
      if (record) {
        cache.engine.push_back(ms_between(t0, t1));
        cache.encode.push_back(ms_between(t1, t2));
      }
    };
    // Both at once, as the preload makes them.
    auto page_both = [&](bool record) {
      const auto seen = eval_json(R"(
        const t0 = performance.now();
        const [cache, rows] = await Promise.all([
          window.__CORVENLY_IPC__.invoke('desktop_get_all_api_cache', )" + cache_args + R"(),
          window.__CORVENLY_IPC__.invoke('desktop_list_library_items', )" + list_args + R"()]);
        return JSON.stringify({ ms: performance.now() - t0, n: cache.length + rows.length });)",
                                  60000);
      tapped_.take();
      if (record && seen.is_object()) both.page.push_back(seen["ms"].get<double>());
    };
    auto native_both = [&](bool record) {
      auto a = std::make_shared<RecordingSink>();
      auto b = std::make_shared<RecordingSink>();
      platform::Invocation first{"desktop_get_all_api_cache", cache_args, &app(), "main", platform::Responder(a)};
      platform::Invocation second{"desktop_list_library_items", list_args, &app(), "main", platform::Responder(b)};
      const auto start = Clock::now();
      native_command(first);
      native_command(second);
      wait_until([&] { return a->done.load(std::memory_order_acquire) && b->done.load(std::memory_order_acquire); },
                 60000);
      if (record) both.native.push_back(ms_between(start, std::max(a->at, b->at)));
    };

    for (int round = 0; round <= kRounds; ++round) {
      const bool record = round > 0;
      const bool page_first = round % 2 == 0;
      if (page_first) page_call("desktop_list_library_items", list_args, list, record);
      native_call("desktop_list_library_items", list_args, list, record);
      engine_list(record);
      if (!page_first) page_call("desktop_list_library_items", list_args, list, record);
      if (page_first) page_call("desktop_get_all_api_cache", cache_args, cache, record);
      native_call("desktop_get_all_api_cache", cache_args, cache, record);
      engine_cache(record);
      if (!page_first) page_call("desktop_get_all_api_cache", cache_args, cache, record);
      if (page_first) page_both(record);
      native_both(record);
      if (!page_first) page_both(record);
    }
    for (int round = 0; round < 3; ++round) {
      page_json("desktop_list_library_items", list_args, list);
      page_json("desktop_get_all_api_cache", cache_args, cache);
    }
  });
  if (failed() || list.page.empty() || cache.page.empty()) {
    std::fprintf(stderr, "page_probe preload: measured nothing: no call from the page was seen to its end\n");
    return 1;
  }

  std::printf("page_probe preload: %d rounds of each side, alternating (load %s)\n", kRounds, load_average().c_str());
  std::printf("  %-44s %12s %12s %12s %8s\n", "call (median ms)", "page", "native", "hop", "hop/native");
  auto row = [](const char* label, const Side& side) {
    const double page = median(side.page);
    const double native = median(side.native);
    std::printf("  %-44s %12.1f %12.1f %12.1f %7.0f %%\n", label, page, native, page - native,
                100.0 * (page - native) / native);
  };
  row("desktop_list_library_items (limit 1,500)", list);
  row("desktop_get_all_api_cache (2,000 entries)", cache);
  row("both at once (as the preload makes them)", both);
  auto detail = [](const char* label, const Side& side) {
    std::printf("  %s: %zu values, reply %.2f MB (as page text %.2f M characters)\n", label, side.count,
                static_cast<double>(side.bytes) / 1e6, static_cast<double>(side.chars) / 1e6);
    std::printf("    native: engine read %.1f ms, encoding %.1f ms, dispatch in all %.1f ms (baseline)\n",
                median(side.engine), median(side.encode), median(side.native));
    std::printf("    page call: to the program %.1f, in the program %.1f, back to the page's listener %.1f,"
                " page's JSON.parse and resolve %.1f ms\n",
                median(side.to_native), median(side.in_native), median(side.back_to_page), median(side.page_parse));
    std::printf("    the same text in page script: JSON.parse %.1f ms, JSON.stringify %.1f ms\n", median(side.parse),
                median(side.stringify));
    std::printf("    minor page faults: native call %.0f; page call %.0f in the UI process, %.0f in the web process\n",
                median(side.native_faults), median(side.page_ui_faults), median(side.page_web_faults));
  };
  detail("desktop_list_library_items", list);
  detail("desktop_get_all_api_cache", cache);
  return 0;
}

// ---- daemon pass

// One daemon pass with banner, from the sync-now event to the banner on
// screen (a MutationObserver sees it), with the page's own view of its
// requests (Resource Timing). A shown banner is dismissed first.
constexpr const char* kTriggerPass = R"JS(
  const dismiss = document.querySelector('[data-testid="banner"] .banner-dismiss');
  if (dismiss) dismiss.click();
  for (let i = 0; i < 100 && document.querySelector('[data-testid="banner"]'); i++) {
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  if (document.querySelector('[data-testid="banner"]')) return JSON.stringify({ error: 'the banner stays' });
  await new Promise((resolve) => setTimeout(resolve, 50));
  performance.clearResourceTimings();
  const shown = new Promise((resolve) => {
    const observer = new MutationObserver(() => {
      const banner = document.querySelector('[data-testid="banner"]');
      if (!banner) return;
      observer.disconnect();
      resolve({ t: performance.now(), text: banner.querySelector('.banner-message').textContent });
    });
    observer.observe(document.body, { childList: true, subtree: true });
    setTimeout(() => { observer.disconnect(); resolve(null); }, 10000);
  });
  const t0 = performance.now();
  window.dispatchEvent(new CustomEvent('corvenly:sync-now'));
  const end = await shown;
  if (!end) return JSON.stringify({ error: 'no banner' });
  const fetches = performance.getEntriesByType('resource')
    .filter((e) => e.name.startsWith('http://127.0.0.1:8088/') && e.startTime >= t0)
    .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime - t0, ms: e.duration }));
  return JSON.stringify({ ms: end.t - t0, text: end.text, fetches });
)JS";

// The fake's answer times for the requests a pass made, each sent again as
// it was recorded (method, path, query, headers) by one curl run on one
// connection, as the webview keeps one; curl times each answer.
std::vector<double> replay_answer_times(const std::vector<json::Json>& records, int port) {
  process::Spec spec;
  spec.program = "/usr/bin/curl";
  bool first = true;
  for (const auto& record : records) {
    if (!first) spec.args.push_back("--next");
    first = false;
    spec.args.insert(spec.args.end(), {"-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{time_total}\n", "-X",
                                       record.value("method", "GET")});
    if (record["authorization"].is_string()) {
      spec.args.insert(spec.args.end(), {"-H", "Authorization: " + record["authorization"].get<std::string>()});
    }
    for (const auto& [name, value] : record["headers"].items()) {
      if (name == "connection" || name == "accept-encoding" || !value.is_string()) continue;
      spec.args.insert(spec.args.end(), {"-H", name + ": " + value.get<std::string>()});
    }
    std::string query;
    for (const auto& [name, value] : record["query"].items()) {
      query += (query.empty() ? "?" : "&") + name + "=" + value.get<std::string>();
    }
    spec.args.push_back("http://127.0.0.1:" + std::to_string(port) + record.value("path", "") + query);
  }
  std::vector<double> times;
  auto out = process::SystemRunner::instance().run(spec);
  if (!out || !out->success()) return times;
  std::size_t at = 0;
  while (at < out->stdout_text.size()) {
    const auto end = out->stdout_text.find('\n', at);
    times.push_back(1000.0 * std::atof(out->stdout_text.substr(at, end - at).c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return times;
}

int Probe::pass() {
  constexpr int kSeed = 1500;
  seed(kSeed);
  if (failed()) return 1;
  struct Setup {
    const char* label;
    std::vector<double> pass, fake, seen, native, commands, first_start, last_end;
    std::vector<std::string> what;
    int preflights = 0;
  };
  Setup bare{"nothing but the mirror"}, folders{"Markdown folder and watched folder set"};
  int next = 0;  // records before this number are read
  auto records_since = [&] {
    auto all = service().requests(next);
    if (!all.empty()) next = all.back().value("n", next);
    return all;
  };

  // One pass; false when it was not a pass with nothing to do.
  auto one_pass = [&](Setup* setup, bool quiet) {
    records_since();
    tapped_.take();
    const auto seen = eval_json(kTriggerPass, 20000);
    const auto records = records_since();
    const auto calls = tapped_.take();
    if (!seen.is_object() || seen.contains("error")) {
      if (!quiet) std::fprintf(stderr, "page_probe: pass: %s\n", seen.dump().c_str());
      return false;
    }
    std::vector<std::string> paths;
    bool unchanged = seen.value("text", "") == "Your Library on this computer is up to date.";
    for (const auto& record : records) {
      const std::string method = record.value("method", "");
      if (method == "OPTIONS") continue;
      paths.push_back(method + " " + record.value("path", "") + " " + std::to_string(record.value("status", 0)));
    }
    unchanged = unchanged && paths == std::vector<std::string>{"GET /api/v2/changes 200",
                                                             "GET /api/v2/changes/inventory 304"};
    if (!unchanged || setup == nullptr) return unchanged;
    const auto times = replay_answer_times(records, kFakeServicePort);
    if (times.size() != records.size()) return false;
    double fake = 0;
    for (double t : times) fake += t;
    double page_seen = 0;
    double first_start = 1e9;
    double last_end = 0;
    for (const auto& f : seen["fetches"]) {
      page_seen += f.value("ms", 0.0);
      first_start = std::min(first_start, f.value("start", 0.0));
      last_end = std::max(last_end, f.value("start", 0.0) + f.value("ms", 0.0));
    }
    setup->first_start.push_back(first_start);
    setup->last_end.push_back(last_end);
    double native = 0;
    std::string what;
    for (const auto& call : calls) {
      native += call.out_ms - call.in_ms;
      what += (what.empty() ? "" : ", ") + call.name;
    }
    setup->pass.push_back(seen["ms"].get<double>());
    setup->fake.push_back(fake);
    setup->seen.push_back(page_seen);
    setup->native.push_back(native);
    setup->commands.push_back(static_cast<double>(calls.size()));
    if (setup->what.empty() || setup->what.back() != what) setup->what.push_back(what);
    for (const auto& record : records) setup->preflights += record.value("method", "") == "OPTIONS";
    return true;
  };

  run_program([&] {
    if (!wait_for(std::string("document.querySelector('") + kFrameSelector + "')")) return;
    if (!sign_in_stored()) return;
    tap_page_calls();
    // The first passes bring the fake's items into the mirror; then the
    // feed has nothing new and the inventory answers 304.
    pause(3000);
    int steady = 0;
    for (int i = 0; i < 40 && steady < 2; ++i) steady = one_pass(nullptr, true) ? steady + 1 : 0;
    if (steady < 2) {
      ADD_FAILURE() << "the passes never came to rest";
      return;
    }
    auto measure = [&](Setup& setup) {
      for (int round = 0; round < kRounds * 2;) {
        if (one_pass(&setup, false)) ++round;
      }
    };
    measure(bare);
    const auto markdown = home() / "Markdown";
    const auto watched = home() / "Watched";
    fs::create_directories(markdown);
    fs::create_directories(watched);
    const auto saved = eval(R"(
      const saved = await window.__CORVENLY_IPC__.invoke('desktop_set_vault_config', {
        config: { enabled: true, vault_root_path: ')" + markdown.string() + R"(',
                  watched_intake_path: ')" + watched.string() + R"(' }, userId: 'fake-user-1' });
      return saved && saved.enabled ? 'saved' : JSON.stringify(saved);)");
    if (saved != "saved") {
      ADD_FAILURE() << "the folders were not set: " << saved;
      return;
    }
    one_pass(nullptr, true);
    measure(folders);
  });
  if (failed() || bare.pass.empty() || folders.pass.empty()) {
    std::fprintf(stderr, "page_probe pass: measured nothing: no pass with nothing changed was timed\n");
    return 1;
  }

  std::printf("page_probe pass: %d passes with nothing changed for each setup, %d fake items (load %s)\n",
              kRounds * 2, kSeed, load_average().c_str());
  std::printf("  %-40s %10s %10s %10s %10s\n", "setup (ms)", "pass p50", "pass p95", "fake p50", "above p50");
  for (const Setup* setup : {&bare, &folders}) {
    std::vector<double> above;
    for (std::size_t i = 0; i < setup->pass.size(); ++i) above.push_back(setup->pass[i] - setup->fake[i]);
    std::printf("  %-40s %10.1f %10.1f %10.1f %10.1f (p95 %.1f; goal under 20)\n", setup->label, median(setup->pass),
                p95(setup->pass), median(setup->fake), median(above), p95(above));
    std::printf("    the page's own view of the same requests: %.1f ms; native commands: %.1f ms in all (%s)\n",
                median(setup->seen), median(setup->native), setup->what.empty() ? "" : setup->what.front().c_str());
    std::printf("    from the event: the first request starts at %.1f ms, the last answer is in at %.1f ms\n",
                median(setup->first_start), median(setup->last_end));
    for (std::size_t i = 1; i < setup->what.size(); ++i) std::printf("    also: %s\n", setup->what[i].c_str());
    if (setup->preflights > 0) std::printf("    CORS preflights among the requests: %d\n", setup->preflights);
  }
  return 0;
}

// ---- offline search

// Watches the Library's search from the page: every keystroke's input
// event, the search requests and their responses, what the results list
// shows after each change of the page and at the end of the frame after
// each response (a task posted from an animation-frame callback runs after
// the frame's rendering). A list is known by its first and last titles, an
// answer by the same two read from the ends of its text.
constexpr const char* kSearchWatcher = R"JS(
  const p = window.__probe = { keys: [], requests: [], responses: new Map(), shown: [] };
  const at = () => performance.now();
  const afterFrame = (then) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => then(at());
    channel.port2.postMessage(0);
  });
  const TITLE = '"title":"';
  const titleAt = (text, from) => {
    const m = /^"(?:[^"\\]|\\.)*"/.exec(text.slice(from + TITLE.length - 1, from + 2000));
    return m ? JSON.parse(m[0]) : '?';
  };
  const answerOf = (envelope) => {
    if (!envelope.startsWith('{"ok":true')) return null;
    const first = envelope.indexOf(TITLE);
    if (first < 0) return '';
    return titleAt(envelope, first) + '\u0000' + titleAt(envelope, envelope.lastIndexOf(TITLE));
  };
  const shownNow = () => {
    const list = document.querySelector('[aria-label="Search results"]');
    if (!list) return null;
    const titles = list.querySelectorAll('.library-title');
    return titles.length === 0 ? '' : titles[0].textContent + '\u0000' + titles[titles.length - 1].textContent;
  };
  const input = document.getElementById('library-search');
  input.addEventListener('input', () => p.keys.push({ value: input.value, t: at() }), true);
  document.addEventListener('corvenly-ipc:request', (event) => {
    const head = String(event.detail).slice(0, 400);
    const m = /^(\d+)\n\{"name":"desktop_search_library_items","args":\{"query":("(?:[^"\\]|\\.)*")/.exec(head);
    if (m) p.requests.push({ id: Number(m[1]), query: JSON.parse(m[2]), t: at() });
  }, true);
  document.addEventListener('corvenly-ipc:response', (event) => {
    const detail = String(event.detail);
    const cut = detail.indexOf('\n');
    const id = Number(detail.slice(0, cut));
    if (!p.requests.some((r) => r.id === id)) return;
    const response = { t: at(), answer: answerOf(detail.slice(cut + 1)), painted: null };
    p.responses.set(id, response);
    afterFrame((t) => { response.painted = t; p.shown.push({ t: response.t, painted: t, list: shownNow() }); });
  }, true);
  new MutationObserver(() => {
    const seen = { t: at(), list: shownNow() };
    afterFrame((t) => p.shown.push({ t: seen.t, painted: t, list: seen.list }));
  }).observe(document.querySelector('[data-testid="library-page"]'),
             { childList: true, subtree: true, characterData: true });
  p.queryOf = (text) => text.split(/\s+/).filter((w) => w !== '')
    .map((w, i, all) => '"' + w.replace(/"/g, '""') + '"' + (i === all.length - 1 ? '*' : '')).join(' ');
  // True once the box's text has its answer painted.
  p.settled = () => {
    const key = p.keys[p.keys.length - 1];
    if (!key) return true;
    const query = p.queryOf(key.value);
    return p.requests.some((r) => r.query === query && p.responses.get(r.id) &&
                                  p.responses.get(r.id).t >= key.t && p.responses.get(r.id).painted !== null);
  };
  return 'watching';
)JS";

// Per keystroke with a non-empty box, the first painted list that shows
// the answer to its text or to a newer text of the same word. A painted
// list is the answer of the latest response before it with the same list;
// that response's query is the text of the latest keystroke before its
// request that makes the query. Keystrokes whose own text was answered
// also get the steps of that answer.
constexpr const char* kSearchReport = R"JS(
  const p = window.__probe;
  const keys = p.keys;
  const requests = p.requests;
  const rows = keys.map((key) => ({ letters: key.value.trim().length, query: p.queryOf(key.value), ms: null }));
  const shown = p.shown.slice().sort((a, b) => a.painted - b.painted);
  for (const paint of shown) {
    if (paint.list === null) continue;
    let request = null;
    for (let i = requests.length - 1; i >= 0 && !request; i--) {
      const response = p.responses.get(requests[i].id);
      if (response && response.t <= paint.t && response.answer === paint.list) request = requests[i];
    }
    if (!request) continue;
    let j = -1;
    for (let k = keys.length - 1; k >= 0; k--) {
      if (keys[k].t <= request.t && rows[k].query === request.query && rows[k].letters > 0) { j = k; break; }
    }
    for (let k = j; k >= 0 && rows[k].letters > 0 && rows[k].ms === null; k--) {
      rows[k].ms = paint.painted - keys[k].t;
      rows[k].newer = k !== j;
    }
  }
  // The steps of a keystroke's own search, when it had one.
  rows.forEach((row, k) => {
    if (row.letters === 0) return;
    const until = k + 1 < keys.length ? keys[k + 1].t : Infinity;
    const request = requests.find((r) => r.query === row.query && r.t >= keys[k].t && r.t < until);
    const response = request ? p.responses.get(request.id) : null;
    row.searched = !!request;
    if (response && response.painted !== null) {
      row.toRequest = request.t - keys[k].t;
      row.roundTrip = response.t - request.t;
    }
  });
  const out = rows.filter((row) => row.letters > 0);
  p.keys = []; p.requests = []; p.responses.clear(); p.shown = [];
  return JSON.stringify({ rows: out, searches: requests.length });
)JS";

int Probe::search() {
  constexpr int kItems = 50000;
  constexpr int kGaps[] = {600, 100};  // ms between keystrokes: a person's pace, and fast typing
  constexpr int kRoundsTyped = 3;
  TextMaker maker(9, WordFrequencies::zipf);
  {
    const auto store = store_file();
    const auto started = Clock::now();
    if (store.empty() || !fill_items(store, kItems, maker)) return 1;
    std::printf("page_probe search: %d items stored in %.0f s\n", kItems, ms_between(started, Clock::now()) / 1000);
  }
  // Words from common to rare, typed letter by letter.
  const std::size_t ranks[] = {0, 9, 99, 999, 9999};
  std::vector<std::string> words;
  for (std::size_t rank : ranks) words.push_back(maker.word(rank));
  service().stop();  // offline

  struct Row {
    int letters;
    double ms;
    bool newer;
  };
  struct Typed {
    std::vector<Row> rows;
    std::vector<double> to_request, round_trip;
    int keystrokes = 0, searched = 0, searches = 0, missing = 0;
    std::vector<std::string> missed;
  };
  Typed typed[std::size(kGaps)];
  std::vector<double> native_ms, in_program, reply_bytes, script_ms, script_in_program;
  std::vector<std::pair<int, double>> native_by_letters;
  run_program([&] {
    if (!wait_for("document.querySelector('[aria-label=\"Saved items\"] li')", 60000)) {
      ADD_FAILURE() << "the Library list did not show the mirror";
      return;
    }
    pause(2000);
    if (eval(kSearchWatcher) != "watching" || !click("#library-search")) {
      ADD_FAILURE() << "the search box is not there";
      return;
    }
    // Letter by letter, then a look at the answer of the whole word, then
    // the box cleared.
    auto type_word = [&](const std::string& word, int gap) {
      for (char letter : word) {
        xdotool({"key", std::string(1, letter)});
        pause(gap);
      }
      wait_for("window.__probe.settled()", 15000);
      pause(300);
      xdotool({"key", "ctrl+a", "BackSpace"});
      wait_for("document.querySelector('[aria-label=\"Saved items\"]')", 5000);
      pause(gap);
    };
    auto collect = [&](Typed& into) {
      for (const auto& call : tapped_.take()) {
        if (call.name != "desktop_search_library_items") continue;
        in_program.push_back(call.out_ms - call.in_ms);
        reply_bytes.push_back(static_cast<double>(call.bytes));
      }
      const auto seen = eval_json(kSearchReport);
      if (!seen.is_object()) return;
      into.searches += seen.value("searches", 0);
      for (const auto& r : seen["rows"]) {
        ++into.keystrokes;
        into.searched += r.value("searched", false) ? 1 : 0;
        if (!r["ms"].is_number()) {
          ++into.missing;
          into.missed.push_back(r.value("query", ""));
          continue;
        }
        into.rows.push_back({r["letters"].get<int>(), r["ms"].get<double>(), r.value("newer", false)});
        if (r.contains("toRequest")) {
          into.to_request.push_back(r["toRequest"].get<double>());
          into.round_trip.push_back(r["roundTrip"].get<double>());
        }
      }
    };
    // The same searches through the program's command handler.
    auto native_searches = [&](const std::string& word) {
      for (std::size_t n = 1; n <= word.size(); ++n) {
        json::Json args = {{"query", "\"" + word.substr(0, n) + "\"*"}, {"limit", 200}};
        const auto answer = native("desktop_search_library_items", args.dump());
        native_ms.push_back(answer.ms);
        native_by_letters.emplace_back(static_cast<int>(n), answer.ms);
      }
    };
    tap_page_calls();
    type_word(words[1], kGaps[0]);  // warm-up
    eval(kSearchReport);
    tapped_.take();
    for (int round = 0; round < kRoundsTyped; ++round) {
      for (std::size_t g = 0; g < std::size(kGaps); ++g) {
        for (std::size_t w = 0; w < words.size(); ++w) {
          const auto& word = words[w];
          // Which side meets a query first alternates: the store's pages are
          // warmer for the second.
          const bool native_first = (round + w + g) % 2 == 0;
          if (native_first) native_searches(word);
          type_word(word, kGaps[g]);
          collect(typed[g]);
          if (!native_first) native_searches(word);
          if (g != 0) continue;
          // The same searches invoked from page script, nothing typed or drawn.
          for (std::size_t n = 1; n <= word.size(); ++n) {
            json::Json args = {{"query", "\"" + word.substr(0, n) + "\"*"}, {"limit", 200}};
            const auto seen = eval_json("const t0 = performance.now(); const rows = await window.__CORVENLY_IPC__"
                                        ".invoke('desktop_search_library_items', " + args.dump() +
                                        "); return JSON.stringify({ ms: performance.now() - t0, n: rows.length });");
            for (const auto& call : tapped_.take()) {
              if (call.name == "desktop_search_library_items") script_in_program.push_back(call.out_ms - call.in_ms);
            }
            if (seen.is_object()) script_ms.push_back(seen["ms"].get<double>());
          }
          eval("window.__probe.requests = []; window.__probe.responses.clear(); window.__probe.shown = [];"
               " return 'cleared';");
        }
      }
    }
    screenshot("page-bench-search");
  });
  bool measured = !failed();
  for (const auto& t : typed) measured = measured && !t.rows.empty();
  if (!measured) {
    std::fprintf(stderr, "page_probe search: measured nothing: no typed keystroke was seen to a painted list\n");
    return 1;
  }

  std::printf("page_probe search: %d items (Zipf vocabulary of 20,000 words), offline (load %s)\n", kItems,
              load_average().c_str());
  std::printf("  words typed (rank in the vocabulary, 0 the most common):");
  for (std::size_t w = 0; w < words.size(); ++w) std::printf(" %s (%zu)", words[w].c_str(), ranks[w]);
  std::printf("\n  keystroke to the painted list showing its text or a newer one (ms):\n");
  std::printf("  %-28s %8s %8s %8s %8s %8s %12s\n", "between keys", "letters", "p50", "p95", "goal", "keys",
              "by a newer");
  bool complete = true;
  for (std::size_t g = 0; g < std::size(kGaps); ++g) {
    const auto& t = typed[g];
    for (int letters = 1; letters <= 4; ++letters) {
      std::vector<double> ms;
      int newer = 0;
      for (const auto& r : t.rows) {
        if (letters < 4 ? r.letters == letters : r.letters >= 4) {
          ms.push_back(r.ms);
          newer += r.newer ? 1 : 0;
        }
      }
      char gap[32];
      std::snprintf(gap, sizeof gap, "%d ms", kGaps[g]);
      std::printf("  %-28s %7d%s %8.1f %8.1f %8s %8zu %12d\n", letters == 1 ? gap : "", letters,
                  letters == 4 ? "+" : " ", median(ms), p95(ms), letters == 1 ? "200" : "120", ms.size(), newer);
    }
    std::vector<double> two_or_more;
    for (const auto& r : t.rows) {
      if (r.letters >= 2) two_or_more.push_back(r.ms);
    }
    std::printf("  %-28s %8s %8.1f %8.1f %8s %8zu\n", "", "2+", median(two_or_more), p95(two_or_more), "120",
                two_or_more.size());
    std::printf("    %d keystrokes, %d searches made (%d keystrokes searched their own text)", t.keystrokes,
                t.searches, t.searched);
    if (!t.to_request.empty()) {
      std::printf("; a keystroke's own search: to the request p50 %.1f, request to response p50 %.1f p95 %.1f",
                  median(t.to_request), median(t.round_trip), p95(t.round_trip));
    }
    std::printf("\n");
    if (t.missing > 0) {
      complete = false;
      std::printf("    FAILED: %d keystrokes never showed their text or a newer one:", t.missing);
      for (const auto& q : t.missed) std::printf(" %s", q.c_str());
      std::printf("\n");
    }
  }
  std::printf("  %-46s %10s %10s\n", "the same searches (ms)", "p50", "p95");
  for (int letters = 1; letters <= 4; ++letters) {
    std::vector<double> native;
    for (const auto& [n, ms] : native_by_letters) {
      if (letters < 4 ? n == letters : n >= 4) native.push_back(ms);
    }
    char label[64];
    std::snprintf(label, sizeof label, "native, %d%s letters (baseline)", letters, letters == 4 ? " or more" : "");
    std::printf("  %-46s %10.1f %10.1f\n", label, median(native), p95(native));
  }
  std::printf("  %-46s %10.1f %10.1f\n", "native, all (baseline)", median(native_ms), p95(native_ms));
  std::printf("  %-46s %10.1f %10.1f\n", "from page script, untyped", median(script_ms), p95(script_ms));
  std::printf("  %-46s %10.1f %10.1f\n", "  of which in the program", median(script_in_program),
              p95(script_in_program));
  std::printf("  %-46s %10.1f %10.1f\n", "typed searches: in the program", median(in_program), p95(in_program));
  std::printf("  reply of a search: %.2f MB (median)\n", median(reply_bytes) / 1e6);
  if (!complete) {
    std::fprintf(stderr, "page_probe search: some keystrokes never showed their text or a newer one\n");
    return 1;
  }
  return 0;
}


// ---- offline search while one large item is applied

// The same typing while the program applies a changes-feed page of one item
// of 200 MB, handed to its command handler as the page's sync hands a page
// with its items; the item's write is one step, 20 to 30 s of holding the
// store. Against the same typing with no apply under way, before or after
// it in turn. Only keystrokes typed while the item's write was under way
// count for that side: from its first pages in the store's log (emptied
// just before) to the apply's answer.
int Probe::applying() {
  constexpr int kItems = 50000;
  constexpr std::size_t kLargeBytes = 200'000'000;
  constexpr int kRoundsApplied = 3;
  constexpr int kGap = 600;       // ms between keystrokes: a person's pace
  constexpr int kSettle = 90000;  // a search held for the whole write still gets its list
  TextMaker maker(9, WordFrequencies::zipf);
  const auto store = store_file();
  {
    const auto started = Clock::now();
    if (store.empty() || !fill_items(store, kItems, maker)) return 1;
    std::printf("page_probe applying: %d items stored in %.0f s\n", kItems, ms_between(started, Clock::now()) / 1000);
  }
  const std::size_t ranks[] = {0, 9, 99, 999, 9999};
  std::vector<std::string> words;
  for (std::size_t rank : ranks) words.push_back(maker.word(rank));
  // The large item's texts are numbers, which no typed prefix finds: every
  // search answers the same rows before, during and after it is stored.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> number(1000, 99999);
  std::string numbers;
  numbers.reserve(kLargeBytes + 8);
  while (numbers.size() < kLargeBytes) {
    numbers += std::to_string(number(rng));
    numbers += ' ';
  }
  auto apply_args = [&](int round) {
    db::LocalLibraryItem large;
    large.id = "large-" + std::to_string(round);
    large.url = "https://example.org/large/" + std::to_string(round);
    large.guid = large.id;
    large.title = std::to_string(90210 + round);
    large.content = numbers;
    large.custody_state = "kept";
    large.saved_at = large.updated_at = "2026-03-01T00:00:00Z";
    return R"({"page":{"events":[{"seq":)" + std::to_string(round + 1) + R"(,"event_type":"item.updated","item_id":")" +
           large.id + R"(","timestamp":"2026-03-01T00:00:00Z"}],"cursor":"c-)" + std::to_string(round) +
           R"(","cursor_expired":false},"hydratedItems":[)" + db::write_library_item(large) + "]}";
  };
  const fs::path log = store.string() + "-wal";
  auto log_bytes = [&] {
    std::error_code error;
    const auto bytes = fs::file_size(log, error);
    return error ? std::uintmax_t{0} : bytes;
  };
  service().stop();  // offline

  struct Side {
    std::vector<double> ms, in_program;
    int keystrokes = 0, missing = 0;
    std::vector<std::string> missed;
  };
  Side quiet, during;
  std::vector<double> write_seen_s, applied_s;
  std::vector<double> writing;  // in the program: searches that came during the write
  run_program([&] {
    if (!wait_for("document.querySelector('[aria-label=\"Saved items\"] li')", 60000)) {
      ADD_FAILURE() << "the Library list did not show the mirror";
      return;
    }
    pause(2000);
    if (eval(kSearchWatcher) != "watching" || !click("#library-search")) {
      ADD_FAILURE() << "the search box is not there";
      return;
    }
    // Letter by letter until `stop`, a look at the answer, the box cleared.
    auto type_word = [&](const std::string& word, const std::function<bool()>& stop) {
      for (char letter : word) {
        if (stop()) break;
        xdotool({"key", std::string(1, letter)});
        pause(kGap);
      }
      wait_for("window.__probe.settled()", kSettle);
      pause(300);
      xdotool({"key", "ctrl+a", "BackSpace"});
      wait_for("document.querySelector('[aria-label=\"Saved items\"]')", 5000);
      pause(kGap);
    };
    auto collect = [&](Side& into) {
      for (const auto& call : tapped_.take()) {
        if (call.name == "desktop_search_library_items") into.in_program.push_back(call.out_ms - call.in_ms);
      }
      const auto seen = eval_json(kSearchReport);
      if (!seen.is_object()) return;
      for (const auto& r : seen["rows"]) {
        ++into.keystrokes;
        if (!r["ms"].is_number()) {
          ++into.missing;
          into.missed.push_back(r.value("query", ""));
          continue;
        }
        into.ms.push_back(r["ms"].get<double>());
      }
    };
    const auto never = [] { return false; };
    auto type_quietly = [&] {
      for (const auto& word : words) type_word(word, never);
      collect(quiet);
    };
    tap_page_calls();
    type_word(words[1], never);  // warm-up
    eval(kSearchReport);
    tapped_.take();
    for (int round = 0; round < kRoundsApplied; ++round) {
      if (round % 2 == 0) type_quietly();
      {
        // Emptied, the log grows again only with the large item's pages.
        auto connection = db::Connection::open(store.string());
        for (int i = 0; connection && i < 50 && log_bytes() > 0; ++i) {
          (void)connection->exec("PRAGMA wal_checkpoint(TRUNCATE)");
          if (log_bytes() > 0) pause(100);
        }
        if (log_bytes() > 0) {
          ADD_FAILURE() << "the store's log could not be emptied before the apply";
          return;
        }
      }
      const auto handed = Clock::now();
      const auto sink = hand("desktop_apply_changes_and_hydrate", apply_args(round));
      if (!sink) {
        ADD_FAILURE() << "the program did not take the apply";
        return;
      }
      const auto applied = [&] { return sink->done.load(std::memory_order_acquire); };
      if (!wait_until([&] { return applied() || log_bytes() > (std::uintmax_t{8} << 20); }, 120000) || applied()) {
        ADD_FAILURE() << "the large item's write was not seen under way";
        return;
      }
      const double writing_ms = epoch_ms();
      write_seen_s.push_back(ms_between(handed, Clock::now()) / 1000);
      for (std::size_t w = 0; !applied(); w = (w + 1) % words.size()) type_word(words[w], applied);
      const auto answer = answer_of("desktop_apply_changes_and_hydrate", *sink, handed, 1000);
      if (std::isnan(answer.ms)) {
        ADD_FAILURE() << "the apply failed";
        return;
      }
      applied_s.push_back(answer.ms / 1000);
      const double applied_ms = epoch_ms() - ms_between(sink->at, Clock::now());
      for (const auto& call : tapped_.take()) {
        if (call.name != "desktop_search_library_items") continue;
        if (call.in_ms >= writing_ms && call.in_ms < applied_ms) writing.push_back(call.out_ms - call.in_ms);
      }
      collect(during);
      if (round % 2 == 1) type_quietly();
    }
    screenshot("page-bench-applying");
  });
  if (failed() || during.ms.empty() || quiet.ms.empty()) {
    std::fprintf(stderr, "page_probe applying: measured nothing: no typed keystroke was seen to a painted list\n");
    return 1;
  }
  auto list = [](const std::vector<double>& values) {
    std::string out;
    for (double v : values) out += (out.empty() ? "" : ", ") + std::to_string(static_cast<int>(std::lround(v)));
    return out;
  };
  std::printf("page_probe applying: %d items (Zipf vocabulary of 20,000 words), one item of %.0f MB applied %d times, "
              "offline (load %s)\n",
              kItems, static_cast<double>(kLargeBytes) / 1e6, kRoundsApplied, load_average().c_str());
  std::printf("  the apply: handed to its first pages in the store's log %s s; handed to its answer %s s\n",
              list(write_seen_s).c_str(), list(applied_s).c_str());
  std::printf("  keystroke to the painted list showing its text or a newer one (ms), keys %d ms apart:\n", kGap);
  std::printf("  %-42s %6s %9s %9s %9s %8s\n", "", "keys", "p50", "p95", "max", "goal p95");
  std::printf("  %-42s %6zu %9.1f %9.1f %9.1f %8s\n", "typed while the large item is written", during.ms.size(),
              median(during.ms), p95(during.ms), quantile(during.ms, 1), "1000");
  std::printf("  %-42s %6zu %9.1f %9.1f %9.1f\n", "typed with no apply under way (baseline)", quiet.ms.size(),
              median(quiet.ms), p95(quiet.ms), quantile(quiet.ms, 1));
  std::printf("  a search in the program (ms): during the write p50 %.1f p95 %.1f max %.1f (%d searches); "
              "baseline p50 %.1f p95 %.1f\n",
              median(writing), p95(writing), quantile(writing, 1), static_cast<int>(writing.size()),
              median(quiet.in_program), p95(quiet.in_program));
  bool complete = true;
  for (const Side* side : {&during, &quiet}) {
    if (side->missing == 0) continue;
    complete = false;
    std::printf("  FAILED: %d keystrokes never showed their text or a newer one:", side->missing);
    for (const auto& q : side->missed) std::printf(" %s", q.c_str());
    std::printf("\n");
  }
  if (!complete) {
    std::fprintf(stderr, "page_probe applying: some keystrokes never showed their text or a newer one\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace corvenly::testing

int main(int argc, char** argv) {
  using corvenly::testing::Probe;
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what != "preload" && what != "pass" && what != "search" && what != "applying") {
    std::fprintf(stderr, "usage: page_probe preload | pass | search | applying\n");
    return 2;
  }
  int code = 1;
  {
    auto* probe = new Probe();  // kept: the program's threads may outlive the run
    probe->start();
    if (!probe->failed()) {
      code = what == "preload"  ? probe->preload()
             : what == "pass"     ? probe->pass()
             : what == "search"   ? probe->search()
                                  : probe->applying();
    }
    probe->finish();
  }
  if (code != 0) std::fprintf(stderr, "page_probe %s: FAILED, no figures (the reason is above)\n", argv[1]);
  std::fflush(nullptr);
  std::_Exit(code);
}
