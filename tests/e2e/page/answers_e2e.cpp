// A command's answer on its way back to the page, however long after its
// call it comes: it reaches the document that asked, once, and the program
// lives on. Neither it nor a script the shell runs acts as a person's click.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "e2e/page/page_harness.hpp"
#include "platform/gtk/gtk_backend.hpp"

namespace corvenly::testing {
namespace {

const std::string kFrame = std::string("document.querySelector('") + kFrameSelector + "')";

// Holds the answers of the calls it is given, in the order they came, until
// the scenario sends them on.
class HeldAnswers {
 public:
  // From command_tap.
  void take(platform::Invocation& call) {
    std::lock_guard lock(state_->mutex);
    state_->held.push_back({std::move(call.responder), std::nullopt});
    call.responder = platform::Responder(std::make_shared<Keeper>(state_, state_->held.size() - 1));
  }
  std::size_t calls() {
    std::lock_guard lock(state_->mutex);
    return state_->held.size();
  }
  // How many of the held calls the program has answered.
  std::size_t answered() {
    std::lock_guard lock(state_->mutex);
    std::size_t count = 0;
    for (const auto& held : state_->held) count += held.reply.has_value() ? 1 : 0;
    return count;
  }
  // Sends the answers of the calls [from, to) on to the page.
  void release(std::size_t from, std::size_t to) {
    std::vector<std::pair<platform::Responder, platform::CommandReply>> going;
    {
      std::lock_guard lock(state_->mutex);
      for (std::size_t i = from; i < to; ++i) {
        going.emplace_back(std::move(state_->held[i].to), std::move(*state_->held[i].reply));
      }
    }
    for (auto& [responder, reply] : going) responder.reply(std::move(reply));
  }

 private:
  struct Held {
    platform::Responder to;
    std::optional<platform::CommandReply> reply;
  };
  struct State {
    std::mutex mutex;
    std::vector<Held> held;
  };
  class Keeper final : public platform::ReplySink {
   public:
    Keeper(std::shared_ptr<State> state, std::size_t index) : state_(std::move(state)), index_(index) {}
    void deliver(platform::CommandReply reply) override {
      std::lock_guard lock(state_->mutex);
      state_->held[index_].reply = std::move(reply);
    }

   private:
    std::shared_ptr<State> state_;
    std::size_t index_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The reload scenario's held calls: desktop_get_status for this user.
bool held_status_call(const platform::Invocation& call) {
  return call.name == "desktop_get_status" && call.args_json.find("held-reader") != std::string::npos;
}

// Makes held status calls in one go while `condition` holds (a script
// expression over `i`, the calls made so far, and `ids`), each pushing
// "<i> <product name>" (or "<i> error: ...") to window.__e2eSettled when it
// settles; the calls' ids, in order.
std::string held_calls(const std::string& condition) {
  return R"(
    window.__e2eSettled = [];
    const ids = [];
    const seen = (event) => ids.push(Number(event.detail.slice(0, event.detail.indexOf('\n'))));
    document.addEventListener('corvenly-ipc:request', seen);
    for (let i = 0; )" +
         condition + R"(; i++) {
      window.__CORVENLY_IPC__.invoke('desktop_get_status', { userId: 'held-reader' }).then(
          (status) => window.__e2eSettled.push(i + ' ' + status.product_name),
          (error) => window.__e2eSettled.push(i + ' error: ' + error));
    }
    document.removeEventListener('corvenly-ipc:request', seen);
    return JSON.stringify(ids);)";
}

const std::string kSettled = "return JSON.stringify(window.__e2eSettled);";

// A hundred API cache entries of about 2 KB, each its own text, so that the
// held answers (the first n entries, for n from 1 to 100) differ from each
// other, as the page's answers do.
constexpr const char* kFillCache = R"(
  for (let i = 0; i < 100; i++) {
    await window.__CORVENLY_IPC__.invoke('desktop_put_api_cache', {
      cacheKey: 'e2e-' + i, bodyJson: JSON.stringify({ i, text: 'x'.repeat(2000 + i) }), updatedAtMs: i });
  }
  return 'filled';)";
constexpr const char* kHeldCacheCalls = R"(
  window.__e2eSettled = [];
  for (let n = 1; n <= 100; n++) {
    window.__CORVENLY_IPC__.invoke('desktop_get_all_api_cache', { limit: n }).then(
        (entries) => window.__e2eSettled.push(entries.length),
        (error) => window.__e2eSettled.push('error: ' + error));
  }
  return 'asked';)";
constexpr const char* kCacheReads = R"(
  const reads = [];
  for (let n = 1; n <= 100; n++) reads.push(window.__CORVENLY_IPC__.invoke('desktop_get_all_api_cache', { limit: n }));
  return String((await Promise.all(reads)).length);)";
constexpr const char* kStatusCalls = R"(
  for (let i = 0; i < 20; i++) await window.__CORVENLY_IPC__.invoke('desktop_get_status', {});
  return (await window.__CORVENLY_IPC__.invoke('desktop_get_status', {})).product_name;)";

// Answers held for longer than WebKit keeps its shared script context
// unused, sent once more calls have made WebKit a new context, the page
// going on with its reads, then the window left alone until that context is
// dropped too: the program is still there and the page has each answer,
// once.
TEST_F(PageE2E, AnswersHeldPastTheScriptContextsReleaseArriveOnce) {
  HeldAnswers held;
  bool holding = false;
  command_tap = [&](platform::Invocation& call) {
    if (holding && call.name == "desktop_get_all_api_cache") held.take(call);
  };
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    ASSERT_EQ(eval(kFillCache), "filled");
    holding = true;
    ASSERT_EQ(eval(kHeldCacheCalls), "asked");
    holding = false;
    ASSERT_EQ(held.calls(), 100u);
    ASSERT_TRUE(wait_until([&] { return held.answered() == 100; }));
    pause(kPastScriptContextRelease);
    EXPECT_EQ(eval(kStatusCalls), "Corvenly");
    held.release(0, 100);
    // The page goes on reading, as a Library in use does.
    EXPECT_EQ(eval(kStatusCalls), "Corvenly");
    for (int round = 0; round < 3; ++round) EXPECT_EQ(eval(kCacheReads), "100");
    pause(kPastScriptContextRelease);
    ASSERT_NE(window(), nullptr);
    json::Json expected = json::Json::array();
    for (int n = 1; n <= 100; ++n) expected.push_back(n);
    json::Json settled = eval_json(kSettled);
    std::sort(settled.begin(), settled.end());
    EXPECT_EQ(settled, expected);
  });
}

// Answers held across a reload go nowhere: the next document's calls,
// though they carry the same ids, settle only with their own answers, each
// once.
TEST_F(PageE2E, AnAnswerForAnEarlierDocumentNeverSettlesACallOfTheNextOne) {
  HeldAnswers held;
  command_tap = [&](platform::Invocation& call) {
    if (held_status_call(call)) held.take(call);
  };
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    const json::Json earlier = eval_json(held_calls("i < 100"));
    ASSERT_EQ(earlier.size(), 100u) << earlier.dump();
    ASSERT_TRUE(wait_until([&] { return held.answered() == 100; }));
    ASSERT_TRUE(reload());
    ASSERT_TRUE(wait_for(kFrame));
    const json::Json next =
        eval_json(held_calls("ids.length === 0 || ids[ids.length - 1] < " + earlier.back().dump()));
    ASSERT_FALSE(next.empty()) << next.dump();
    // The ranges meet, so a late answer could find a call of its id.
    ASSERT_LE(next.front().get<int>(), earlier.back().get<int>()) << earlier.dump() << next.dump();
    const std::size_t all = held.calls();
    ASSERT_EQ(all, 100 + next.size());
    ASSERT_TRUE(wait_until([&] { return held.answered() == all; }));

    held.release(0, 100);
    pause(1000);
    EXPECT_EQ(eval_json(kSettled), json::Json::array());
    held.release(100, all);
    json::Json expected = json::Json::array();
    for (std::size_t i = 0; i < next.size(); ++i) expected.push_back(std::to_string(i) + " Corvenly");
    ASSERT_TRUE(wait_for("window.__e2eSettled.length >= " + std::to_string(next.size())));
    pause(300);  // a second answer to any of them would show
    json::Json settled = eval_json(kSettled);
    std::sort(settled.begin(), settled.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(settled, expected);
  });
}

// A call made before the window went on to another document of the app:
// its answer reaches the document shown then, which drops it (another
// token). Going back never brings the asking document back from memory,
// still waiting: the window loads it anew.
TEST_F(PageE2E, GoingBackBringsBackNoDocumentWaitingForAnAnswerThatWentElsewhere) {
  HeldAnswers held;
  bool holding = false;
  // Only the scenario's own call: the page's start-up asks for the status
  // too, later on a busy machine.
  command_tap = [&](platform::Invocation& call) {
    if (holding && held_status_call(call)) held.take(call);
  };
  run_program([&] {
    ASSERT_TRUE(wait_for(kFrame));
    holding = true;
    ASSERT_EQ(eval(R"(window.__e2eAsked = 'waiting';
      window.__CORVENLY_IPC__.invoke('desktop_get_status', { userId: 'held-reader' })
        .then(() => { window.__e2eAsked = 'settled'; }, () => { window.__e2eAsked = 'failed'; });
      return 'asked';)"),
              "asked");
    ASSERT_TRUE(wait_until([&] { return held.calls() == 1 && held.answered() == 1; }));
    holding = false;
    eval("location.href = '/?e2e-second'; return 'going';");
    ASSERT_TRUE(wait_for("window.__e2eAsked === undefined && location.search === '?e2e-second' && " + kFrame, 30000));
    held.release(0, 1);
    // Answered after the held one, so that one has reached this document.
    EXPECT_EQ(eval("return (await window.__CORVENLY_IPC__.invoke('desktop_get_status', {})).product_name;"),
              "Corvenly");
    eval("history.back(); return 'back';");
    const std::string back = "performance.getEntriesByType('navigation')[0].type === 'back_forward'";
    ASSERT_TRUE(wait_for("(window.__e2eAsked !== undefined || " + back + ") && " + kFrame, 30000));
    EXPECT_EQ(eval("return String(window.__e2eAsked);"), "undefined");
    EXPECT_EQ(eval("return String(" + back + ");"), "true");
  });
}

// Measured by the page itself, from a script of its own (the harness's eval
// would act as a click): for each road the shell takes into the page, an
// answer and a script the shell runs (the status-bar menu's "Sync now"),
// whether the page counts as activated in the handler of the road's first
// event, 1 s and 3 s later, and whether a window.open in the handler of its
// second event opens a window. Each step is told to the harness by a
// status call, which it sees natively.
constexpr const char* kActivationProbe = R"JS((function () {
  if (window.top !== window) return;
  var seen = window.__e2eActivation = { answer: {}, script: {} };
  var active = function () { return navigator.userActivation.isActive; };
  var tell = function (what) {
    window.__CORVENLY_IPC__.invoke('desktop_get_status', { userId: 'e2e-activation ' + what });
  };
  var read = function (road) {
    var into = seen[road];
    if (!('handler' in into)) {
      into.handler = active();
      setTimeout(function () { into.after1s = active(); }, 1000);
      setTimeout(function () { into.after3s = active(); tell(road + ' read'); }, 3000);
      return;
    }
    into.opened = window.open('about:blank', 'e2e-activation') !== null;
    seen.everActive = navigator.userActivation.hasBeenActive;
    tell(road + ' opened');
  };
  window.addEventListener('corvenly:sync-now', function () { read('script'); });
  window.addEventListener('load', function () {
    var ask = function () { return window.__CORVENLY_IPC__.invoke('desktop_get_status', {}); };
    // Well past anything the start-up itself sends.
    setTimeout(function () {
      ask().then(function () {
        read('answer');
        setTimeout(function () { ask().then(function () { read('answer'); }); }, 3500);
      });
    }, 6000);
  });
})();)JS";

// Nothing the shell sends into the page acts as a person's click: after an
// answer, and after a script the shell runs, the page is not activated, then
// or seconds later, and cannot open a window. No input event and no eval
// reach the page before the end, when the findings are read.
TEST_F(PageE2E, NothingTheShellSendsLeavesThePageActivated) {
  std::vector<std::string> told;
  command_tap = [&](platform::Invocation& call) {
    constexpr std::string_view kTold = "e2e-activation ";
    auto args = json::parse(call.args_json);
    if (call.name != "desktop_get_status" || !args || !args->is_object() || !(*args)["userId"].is_string()) return;
    const auto id = (*args)["userId"].get<std::string>();
    if (id.starts_with(kTold)) told.push_back(id.substr(kTold.size()));
  };
  const auto was_told = [&](const std::string& what) {
    return wait_until([&] { return std::find(told.begin(), told.end(), what) != told.end(); }, 30000);
  };
  page_script = kActivationProbe;
  run_program([&] {
    ASSERT_TRUE(was_told("answer read"));
    ASSERT_TRUE(was_told("answer opened"));
    ASSERT_TRUE(choose_tray_item("Sync now"));
    ASSERT_TRUE(was_told("script read"));
    ASSERT_TRUE(choose_tray_item("Sync now"));
    ASSERT_TRUE(was_told("script opened"));
    pause(500);  // a window being opened would show by now
    EXPECT_EQ(platform::gtk::native_popup_views(app()).size(), 0u);
    const json::Json road = {{"handler", false}, {"after1s", false}, {"after3s", false}, {"opened", false}};
    const json::Json expected = {{"answer", road}, {"script", road}, {"everActive", false}};
    EXPECT_EQ(eval_json("return JSON.stringify(window.__e2eActivation);"), expected);
  });
}

}  // namespace
}  // namespace corvenly::testing
