/*
 * Plays the platform layer in memory, with a task queue in place of a real event loop. Work posted
 * through run_on_main(), from whichever thread, waits under mutex_ until pump() runs it on the
 * thread that called pump(); command replies, folder choices and the answer to clearing website
 * data travel the same way. run() walks the app from setup to Exit and closes the queue on the
 * way, after which posting fails. Tests drive the rest by hand, through calls that invoke the
 * stored hooks and handlers, and read what happened from the recorded fields.
 */
#include "support/fake_platform.hpp"

namespace corvenly::testing {

Result<void> FakeWebview::evaluate_script(std::string_view script) {
  scripts.emplace_back(script);
  if (journal_ != nullptr) journal_->push_back("eval " + std::string(script));
  if (fail_evaluation) return fail("evaluation failed");
  return ok();
}

FakeApp::FakeApp(platform::Builder builder, platform::AppConfig config)
    : builder_(std::move(builder)), config_(std::move(config)) {
  // Before any window has a page, as the real build does.
  if (const auto& first = builder_.hooks().website_data_cleared_first) {
    ++website_data_clears;
    first(ok());
  }
  for (const auto& window : config_.windows) {
    windows_.emplace(window.label, std::make_unique<FakeWindow>(window.label));
  }
}

platform::Window* FakeApp::window(std::string_view label) { return fake_window(label); }

FakeWindow* FakeApp::fake_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

// The closed check and the push share one lock, so a task is either queued before close_loop()
// empties the queue or refused with kLoopEnded.
Result<void> FakeApp::run_on_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(platform::kLoopEnded));
    tasks_.push_back(std::move(task));
  }
  posted_.notify_all();
  return ok();
}

void FakeApp::close_loop() {
  // Declared outside the locked block so the dropped tasks are destroyed after mutex_ is released;
  // a destructor among their captures that posts again would otherwise lock it twice.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
}

bool FakeApp::window_focused(std::string_view label) const {
  std::lock_guard lock(focus_mutex_);
  return focused_.contains(label);
}

void FakeApp::set_focused(std::string_view label, bool focused) {
  std::lock_guard lock(focus_mutex_);
  if (focused) {
    focused_.emplace(label);
  } else {
    focused_.erase(std::string(label));
  }
}

int FakeApp::run_alert(const platform::AlertSpec& alert) {
  if (!exit_codes.empty()) return platform::kAlertSecondButton;  // quitting: not shown
  alerts.push_back({alert, activations});
  return alert_answer ? alert_answer(alert) : platform::kAlertSecondButton;
}

std::size_t FakeApp::pump_wait(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(mutex_);
    posted_.wait_for(lock, timeout, [this] { return !tasks_.empty(); });
  }
  return pump();
}

// Tasks are taken one at a time and run without the lock, so a task may post another, which this
// same call then runs and counts. A task that keeps posting itself would keep pump() from
// returning.
std::size_t FakeApp::pump() {
  main_thread_.store(std::this_thread::get_id());
  std::size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

// Only records: the queue goes on, and run() reads the code once its pump is over. After exit(1)
// and then exit(0), run() returns 0 while exit_codes holds 1, 0.
void FakeApp::exit(int code) {
  exit_code_ = code;
  exit_codes.push_back(code);
}

void FakeApp::clear_website_data(WebsiteDataCleared done) {
  ++website_data_clears;
  run_on_main([done = std::move(done)] { done(ok()); });
}

void FakeApp::choose_folder(std::string_view message, FolderChosen done) {
  chooser_messages.emplace_back(message);
  // folder_choice is copied now, so changing it before the next pump does not alter this answer.
  run_on_main([choice = folder_choice, done = std::move(done)] { done(choice); });
}

Result<int> FakeApp::run(platform::RunEventHandler handler) {
  handler_ = std::move(handler);
  // A failing setup returns from here, before Ready and with the queue still open.
  if (builder_.hooks().setup) CORVENLY_TRY_VOID(builder_.hooks().setup(*this));
  run_events.emplace_back("Ready");
  if (handler_) handler_(*this, platform::RunEvent{platform::RunEventKind::Ready});
  if (while_running) while_running(*this);
  pump();
  // Closed before ExitRequested, so whatever the handlers of the last two events post is refused
  // rather than left waiting.
  close_loop();
  run_events.push_back("ExitRequested " + std::to_string(exit_code_));
  if (handler_) handler_(*this, platform::RunEvent{platform::RunEventKind::ExitRequested, exit_code_});
  run_events.push_back("Exit " + std::to_string(exit_code_));
  if (handler_) handler_(*this, platform::RunEvent{platform::RunEventKind::Exit, exit_code_});
  return exit_code_;
}

void FakeApp::load_page(std::string_view label) {
  auto* window = fake_window(label);
  if (window == nullptr || !builder_.hooks().page_load) return;
  builder_.hooks().page_load(*this, window->webview(),
                             platform::PageLoad{platform::PageLoadPhase::Finished, window->webview().url()});
}

void FakeApp::focus(std::string_view label, bool focused) {
  auto* window = fake_window(label);
  // Set before the hook runs, so a handler that asks window_focused() gets the new state.
  if (window != nullptr) set_focused(label, focused);
  if (window == nullptr || !builder_.hooks().window_event) return;
  builder_.hooks().window_event(*this, *window, platform::WindowEvent{platform::WindowEventKind::Focused, focused});
}

namespace {

// Shared by invoke() and the sink, so a reply that comes after invoke() gave up still has
// somewhere to be written.
struct Slot {
  std::mutex mutex;
  std::optional<platform::CommandReply> reply;
};

class FakeSink final : public platform::ReplySink {
 public:
  FakeSink(FakeApp& app, std::shared_ptr<Slot> slot) : app_(app), slot_(std::move(slot)) {}
  void deliver(platform::CommandReply reply) override {
    // The task holds the slot itself and not the sink, which may be gone by the time it runs.
    auto slot = slot_;
    (void)app_.run_on_main([slot, reply = std::move(reply)]() mutable {
      std::lock_guard lock(slot->mutex);
      slot->reply = std::move(reply);
    });
  }

 private:
  FakeApp& app_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace

platform::CommandReply FakeApp::invoke(std::string name, std::string args_json, std::chrono::milliseconds timeout) {
  auto slot = std::make_shared<Slot>();
  platform::Invocation call{std::move(name), std::move(args_json), this, "main",
                            platform::Responder(std::make_shared<FakeSink>(*this, slot))};
  if (!builder_.hooks().command || !builder_.hooks().command(call)) {
    call.responder.reply(fail(platform::command_not_found(call.name)));
  }
  // One deadline for the whole wait, so unrelated tasks that wake the loop do not extend it. As
  // pump() comes before the wait, a reply posted during the command hook is found even with a
  // timeout of 0.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    pump();
    {
      std::lock_guard lock(slot->mutex);
      if (slot->reply) return std::move(*slot->reply);
    }
    std::unique_lock lock(mutex_);
    if (!posted_.wait_until(lock, deadline, [this] { return !tasks_.empty(); })) {
      return fail("no answer before the deadline");
    }
  }
}

Result<std::unique_ptr<platform::App>> FakeBackend::build(platform::Builder builder, platform::AppConfig config) {
  ++builds;
  if (build_error) return fail(*build_error);
  auto app = std::make_unique<FakeApp>(std::move(builder), std::move(config));
  app->while_running = while_running;
  last_app = app.get();
  return std::unique_ptr<platform::App>(std::move(app));
}

Result<platform::Menu> FakeApp::standard_menu() {
  if (standard_menu_error) return fail(*standard_menu_error);
  if (standard_menu_override) return *standard_menu_override;
  return platform::standard_app_menu(config_.product_name);
}

Result<void> FakeApp::set_app_menu(platform::Menu menu) {
  if (set_menu_error) return fail(*set_menu_error);
  app_menu = std::move(menu);
  return ok();
}

void FakeApp::add_menu_listener(platform::MenuEventListener listener) { menu_listeners_.push_back(std::move(listener)); }

Result<void> FakeApp::build_tray(platform::TrayIcon icon) {
  if (tray_error) return fail(*tray_error);
  // Copied before icon is moved from; the tray's listener joins the others, so choose_menu_item()
  // reaches it too.
  menu_listeners_.push_back(icon.on_menu_event);
  tray = std::move(icon);
  return ok();
}

Result<void> FakeApp::add_global_shortcuts(platform::ShortcutHandler handler) {
  if (shortcuts_error) return fail(*shortcuts_error);
  if (shortcut_handler_) return fail("the global-shortcut service is already added");
  shortcut_handler_ = std::move(handler);
  return ok();
}

Result<void> FakeApp::register_global_shortcut(const platform::Hotkey& hotkey) {
  if (!shortcut_handler_) return fail("no global-shortcut service");
  if (register_error) return fail(*register_error);
  registered_hotkeys.push_back(hotkey);
  return ok();
}

void FakeApp::open_urls(std::vector<std::string> urls) {
  const platform::RunEvent event{platform::RunEventKind::OpenedUrls, 0, std::move(urls)};
  // run_handler, when set, takes the event in place of the handler given to run(), which is stored
  // only once run() is called.
  if (run_handler) {
    run_handler(*this, event);
  } else if (handler_) {
    handler_(*this, event);
  }
}

void FakeApp::choose_menu_item(std::string id) {
  const platform::MenuEvent event{std::move(id)};
  for (const auto& listener : menu_listeners_) {
    if (listener) listener(*this, event);
  }
}

void FakeApp::press_shortcut(const platform::Hotkey& hotkey, platform::ShortcutState state) {
  if (shortcut_handler_) shortcut_handler_(*this, hotkey, platform::ShortcutEvent{state});
}

}  // namespace corvenly::testing
