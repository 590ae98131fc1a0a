// The page's command round trip of bench/shell_bench: through the real
// webview against the same calls made natively, in one process and one run.
// It runs the program's start-up in this process as main() does
// (program::DesktopProgram: the real GTK backend, the built page, the file
// store of $HOME's support folder) and, once the frame has rendered and the
// page's own first calls are over, alternates three sides per round:
//
//   page    page script calls window.__CORVENLY_IPC__.invoke(name, args) in
//           a loop, awaiting each answer;
//   native  the program's own command handler (the one the page's calls
//           reach, with its dispatcher and workers) is called on the main
//           thread with the same name and argument text, and each reply is
//           waited for, as bench/dispatch_bench does;
//   echo    the page's road without the command and the IPC global:
//           page script hands the relay a call of the probe's own (the
//           request event the global sends), the probe answers it at once
//           on the main thread with the same reply bytes, and the page
//           takes the response event.
//
// A page call's time is the interval between two successive arrivals of
// the page's calls at the command handler (steady clock, taken as each call
// enters): one whole round trip, page to native, the command and back to
// the page's next call. It is split where the dispatcher answers. WebKit
// coarsens the page's own clock (performance.now) to a millisecond, so it
// only times each round as a whole, as a cross-check of the mean.
//
//   page_bridge_probe <rounds> <status calls per round> <search calls per round> <query>
//
// Prints "page_clock_resolution_us=<us>", then one line per command:
// "<name> page_p50_us=... page_p95_us=... page_mean_us=... native_p50_us=...
// native_p95_us=... hop_p50_us=... hop_p95_us=... page_command_p50_us=...
// page_back_p50_us=... page_back_p95_us=... page_wake_p50_us=... echo_p50_us=... echo_p95_us=...
// page_clock_mean_us=... reply_bytes=... calls=...". Exits 1 when the page
// does not render or a call fails or answers the wrong thing.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json_record.hpp"
#include "common/json_writer.hpp"
#include "platform/app.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "program/desktop_program.hpp"
#include "support/gtk/window_tools.hpp"

using namespace corvenly;
using SteadyClock = std::chrono::steady_clock;

namespace {

struct Options {
  int rounds = 20;
  int status_calls = 100;
  int search_calls = 20;
  std::string query;
};

// One command as both sides call it.
struct Command {
  std::string name;
  std::string args_json;
  int calls_per_round = 0;
  std::vector<double> page_us, native_us;
  // A page call's two parts: arrival to the dispatcher's answer, and from
  // the answer back through the webview to the page's next call.
  std::vector<double> page_command_us, page_back_us;
  std::vector<double> page_wake_us;   // of the way back: the answer to the main thread's turn
  std::vector<double> page_clock_us;  // the page's own mean per round
  std::vector<double> echo_us;        // the road's round trip, the same bytes back
  std::size_t reply_bytes = 0;
  std::string reply_text;
};

// The probe's own call, answered by the probe before the program sees it.
constexpr const char* kEchoCommand = "bench_echo";

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(values.size() - 1)));
  return values[at];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double micros(SteadyClock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The reply of a native call, from whichever worker answers.
class WaitSink final : public platform::ReplySink {
 public:
  void deliver(platform::CommandReply reply) override {
    ok_ = reply.has_value();
    bytes_ = reply ? reply->size() : reply.error().size();
    text_ = reply ? *reply : reply.error();
    done_.store(true, std::memory_order_release);
    done_.notify_one();
  }
  void wait() { done_.wait(false, std::memory_order_acquire); }
  bool ok() const { return ok_; }
  std::size_t bytes() const { return bytes_; }
  const std::string& error() const { return text_; }
  const std::string& text() const { return text_; }

 private:
  std::atomic<bool> done_{false};
  bool ok_ = false;
  std::size_t bytes_ = 0;
  std::string text_;
};

// When a page call was answered by the dispatcher (on its worker) and when
// the main thread, which hands the answer to WebKit, next ran.
struct Answered {
  std::atomic<SteadyClock::rep> by_dispatcher{0};
  std::atomic<SteadyClock::rep> on_main_thread{0};
};

SteadyClock::rep now_rep() { return SteadyClock::now().time_since_epoch().count(); }

// Hands a page call's answer on, noting when. The main thread's turn is
// taken by an idle source of the same priority as the one that carries the
// answer, queued just before it.
class NotingSink final : public platform::ReplySink {
 public:
  NotingSink(platform::Responder inner, std::shared_ptr<Answered> at) : inner_(std::move(inner)), at_(std::move(at)) {}
  void deliver(platform::CommandReply reply) override {
    at_->by_dispatcher.store(now_rep(), std::memory_order_release);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::shared_ptr<Answered>*>(data))->on_main_thread.store(now_rep(), std::memory_order_release);
          return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<Answered>(at_),
        [](gpointer data) { delete static_cast<std::shared_ptr<Answered>*>(data); });
    inner_.reply(std::move(reply));
  }

 private:
  platform::Responder inner_;
  std::shared_ptr<Answered> at_;
};

class Probe {
 public:
  Probe(Options options, platform::CommandHandler handler)
      : options_(std::move(options)), handler_(std::move(handler)) {}

  // The handler the program runs: it notes when each call of the page
  // arrives, then hands it on unchanged; the echo's calls it answers itself.
  platform::CommandHandler recording_handler() {
    return [this](platform::Invocation& call) {
      if (call.name == kEchoCommand) {
        arrivals_.push_back(SteadyClock::now());
        call.responder.reply(echo_reply_);
        return true;
      }
      if (recording_ && call.name == recording_name_) {
        arrivals_.push_back(SteadyClock::now());
        answers_.push_back(std::make_shared<Answered>());
        call.responder = platform::Responder(std::make_shared<NotingSink>(std::move(call.responder), answers_.back()));
      }
      return handler_(call);
    };
  }

  void set_app(platform::App* app) { app_ = app; }
  WebKitWebView* view() const { return platform::gtk::native_webview(*app_, "main"); }

  // Inside the event loop, once the first page load has finished.
  int run() {
    if (!testing::spin_until(
            [&] { return eval("return String(!!document.querySelector('[data-testid=\"app-frame\"]'));") == "true"; },
            30000)) {
      std::fprintf(stderr, "page_bridge_probe: the frame never rendered\n");
      return 1;
    }
    // The page's own first calls (status, session, mirror reads) settle.
    testing::spin(1500);
    std::printf("page_clock_resolution_us=%.1f\n", page_clock_resolution_us());

    std::vector<Command> commands;
    commands.push_back({"desktop_get_status", "{}", options_.status_calls});
    std::string search_args = "{\"query\":";
    json::append_string_literal(search_args, options_.query);
    search_args += ",\"limit\":50}";
    commands.push_back({"desktop_search_library_items", search_args, options_.search_calls});

    for (auto& command : commands) {
      // Untimed: warms both roads and checks the answers.
      if (!page_round(command, command.calls_per_round, false) ||
          !native_round(command, command.calls_per_round, false) ||
          !echo_round(command, command.calls_per_round, false)) {
        return 1;
      }
      for (int round = 0; round < options_.rounds; ++round) {
        for (int side = 0; side < 3; ++side) {
          bool ok = true;
          switch ((side + round) % 3) {
            case 0:
              ok = page_round(command, command.calls_per_round, true);
              break;
            case 1:
              ok = native_round(command, command.calls_per_round, true);
              break;
            default:
              ok = echo_round(command, command.calls_per_round, true);
              break;
          }
          if (!ok) return 1;
        }
      }
    }
    for (const auto& c : commands) {
      const double page50 = percentile(c.page_us, 0.5), page95 = percentile(c.page_us, 0.95);
      const double native50 = percentile(c.native_us, 0.5), native95 = percentile(c.native_us, 0.95);
      std::printf(
          "%s page_p50_us=%.1f page_p95_us=%.1f page_mean_us=%.1f native_p50_us=%.1f native_p95_us=%.1f "
          "hop_p50_us=%.1f "
          "hop_p95_us=%.1f page_command_p50_us=%.1f page_back_p50_us=%.1f page_back_p95_us=%.1f page_wake_p50_us=%.1f "
          "echo_p50_us=%.1f echo_p95_us=%.1f page_clock_mean_us=%.1f reply_bytes=%zu calls=%zu\n",
          c.name.c_str(), page50, page95, mean(c.page_us), native50, native95, page50 - native50, page95 - native95,
          percentile(c.page_command_us, 0.5), percentile(c.page_back_us, 0.5), percentile(c.page_back_us, 0.95),
          percentile(c.page_wake_us, 0.5), percentile(c.echo_us, 0.5), percentile(c.echo_us, 0.95),
          percentile(c.page_clock_us, 0.5), c.reply_bytes, c.page_us.size());
    }
    return 0;
  }

 private:
  std::string eval(const std::string& body, int timeout_ms = 60000) { return testing::eval(view(), body, timeout_ms); }

  // The smallest step of the page's clock that a tight loop sees.
  double page_clock_resolution_us() {
    const auto text = eval(R"(
      let step = Infinity;
      for (let i = 0; i < 200; i++) {
        const a = performance.now();
        let b = a;
        while (b === a) b = performance.now();
        step = Math.min(step, b - a);
      }
      return String(step * 1000);)");
    return std::atof(text.c_str());
  }

  // `count` calls from page script, one after another. Timed: their
  // arrival intervals are the page's round trips (the last call has no
  // successor, so `count` + 1 are made).
  bool page_round(Command& c, int count, bool timed) {
    arrivals_.clear();
    answers_.clear();
    recording_name_ = c.name;
    recording_ = true;
    std::string name_literal;
    json::append_string_literal(name_literal, c.name);
    const std::string body = "const ipc = window.__CORVENLY_IPC__; const name = " + name_literal +
                             "; const args = " + c.args_json + "; const n = " + std::to_string(count + 1) +
                             R"(;
      let value = null;
      const t0 = performance.now();
      for (let i = 0; i < n; i++) value = await ipc.invoke(name, args);
      const t1 = performance.now();
      const size = JSON.stringify(value).length;
      const items = Array.isArray(value) ? value.length : -1;
      return JSON.stringify({ ms: t1 - t0, size, items });)";
    const auto result = eval(body);
    recording_ = false;
    auto parsed = json::parse(result);
    if (!parsed || !parsed->is_object()) {
      std::fprintf(stderr, "page_bridge_probe: %s from the page: %s\n", c.name.c_str(), result.c_str());
      return false;
    }
    if (c.name == "desktop_search_library_items" && parsed->value("items", -1) != 50) {
      std::fprintf(stderr, "page_bridge_probe: the search answered %s items, not 50\n",
                   parsed->value("items", json::Json()).dump().c_str());
      return false;
    }
    if (arrivals_.size() != static_cast<std::size_t>(count) + 1) {
      std::fprintf(stderr, "page_bridge_probe: %zu of %d page calls arrived\n", arrivals_.size(), count + 1);
      return false;
    }
    if (!timed) return true;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) {
      const auto& at = *answers_[i - 1];
      const SteadyClock::time_point answered(SteadyClock::duration(at.by_dispatcher.load(std::memory_order_acquire)));
      const SteadyClock::time_point on_main(SteadyClock::duration(at.on_main_thread.load(std::memory_order_acquire)));
      c.page_us.push_back(micros(arrivals_[i] - arrivals_[i - 1]));
      c.page_command_us.push_back(micros(answered - arrivals_[i - 1]));
      c.page_back_us.push_back(micros(arrivals_[i] - answered));
      c.page_wake_us.push_back(micros(on_main - answered));
    }
    c.page_clock_us.push_back(parsed->value("ms", 0.0) * 1000.0 / (count + 1));
    return true;
  }

  // The road of the page's calls without the command and the global: page
  // script sends the relay's request event for a call of the probe's own,
  // which the probe answers at once with the command's reply bytes, and
  // takes the response event, in a loop. Timed by arrivals, as the page's
  // calls. The ids are far above the global's, which ignores the answers.
  bool echo_round(Command& c, int count, bool timed) {
    echo_reply_ = c.reply_text;
    arrivals_.clear();
    std::string request;
    json::append_string_literal(request, std::string("{\"name\":\"") + kEchoCommand + "\",\"args\":{}}");
    const std::string body = "const request = " + request + "; const n = " + std::to_string(count + 1) + R"(;
      let size = 0;
      for (let i = 0; i < n; i++) {
        const id = String(1e9 + i);
        size = (await new Promise((resolve) => {
          const take = (event) => {
            if (!event.detail.startsWith(id + '\n')) return;
            document.removeEventListener('corvenly-ipc:response', take);
            resolve(event.detail.slice(id.length + 1));
          };
          document.addEventListener('corvenly-ipc:response', take);
          document.dispatchEvent(new CustomEvent('corvenly-ipc:request', { detail: id + '\n' + request }));
        })).length;
      }
      return String(size);)";
    const auto result = eval(body);
    // The envelope: {"ok":true,"value":<reply>}.
    const std::size_t envelope = c.reply_text.size() + 20;
    if (result != std::to_string(envelope) || arrivals_.size() != static_cast<std::size_t>(count) + 1) {
      std::fprintf(stderr, "page_bridge_probe: the echo answered %s (%zu calls arrived)\n", result.c_str(),
                   arrivals_.size());
      return false;
    }
    if (!timed) return true;
    for (std::size_t i = 1; i < arrivals_.size(); ++i) c.echo_us.push_back(micros(arrivals_[i] - arrivals_[i - 1]));
    return true;
  }

  bool native_round(Command& c, int count, bool timed) {
    for (int i = 0; i < count; ++i) {
      auto sink = std::make_shared<WaitSink>();
      platform::Invocation call{c.name, c.args_json, app_, "main", platform::Responder(sink)};
      const auto start = SteadyClock::now();
      if (!handler_(call)) {
        std::fprintf(stderr, "page_bridge_probe: the handler declined %s\n", c.name.c_str());
        return false;
      }
      sink->wait();
      const auto end = SteadyClock::now();
      if (!sink->ok()) {
        std::fprintf(stderr, "page_bridge_probe: %s failed: %s\n", c.name.c_str(), sink->error().c_str());
        return false;
      }
      c.reply_bytes = sink->bytes();
      if (c.reply_text.empty()) c.reply_text = sink->text();
      if (timed) c.native_us.push_back(micros(end - start));
    }
    return true;
  }

  Options options_;
  platform::CommandHandler handler_;
  platform::App* app_ = nullptr;
  bool recording_ = false;
  std::string recording_name_;
  std::vector<SteadyClock::time_point> arrivals_;
  std::vector<std::shared_ptr<Answered>> answers_;
  std::string echo_reply_;
};

// The program's GTK backend; the probe starts once the loop runs and the
// first page load has finished, and ends the program when it is done.
class ProbeBackend final : public platform::Backend {
 public:
  ProbeBackend(platform::Backend& inner, Probe& probe) : inner_(inner), probe_(probe) {}

  Result<std::unique_ptr<platform::App>> build(platform::Builder builder, platform::AppConfig config) override {
    auto app = inner_.build(std::move(builder), std::move(config));
    if (!app) return app;
    app_ = app->get();
    probe_.set_app(app_);
    g_signal_connect(probe_.view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<ProbeBackend*>(data)->loaded_ = true;
                     }),
                     this);
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<ProbeBackend*>(data);
          int code = 1;
          if (!testing::spin_until([self] { return self->loaded_; }, 60000)) {
            std::fprintf(stderr, "page_bridge_probe: the page never finished loading\n");
          } else {
            code = self->probe_.run();
          }
          self->app_->exit(code);
          return G_SOURCE_REMOVE;
        },
        this);
    return app;
  }

 private:
  platform::Backend& inner_;
  Probe& probe_;
  platform::App* app_ = nullptr;
  bool loaded_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: page_bridge_probe <rounds> <status calls> <search calls> <query>\n");
    return 2;
  }
  Options options{std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), argv[4]};
  // Kept to the end of the process, as main() keeps it: update threads may
  // still use it after the loop.
  auto* program = new program::DesktopProgram({CORVENLY_PROGRAM_PATH});
  auto* probe = new Probe(options, program->deps().commands);
  ProbeBackend backend(program->backend(), *probe);
  program->deps().backend = &backend;
  program->deps().commands = probe->recording_handler();
  const int code = program->run();
  std::fflush(nullptr);
  std::_Exit(code);
}
