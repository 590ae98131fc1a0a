#pragma once
// An in-process platform backend for tests: windows and webviews record what
// is done to them, and the test fires page loads, focus changes and
// commands. Main-thread tasks queue up until the test pumps them.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.hpp"

namespace corvenly::testing {

class FakeWebview final : public platform::Webview {
 public:
  explicit FakeWebview(std::string label, std::vector<std::string>* journal = nullptr)
      : label_(std::move(label)), journal_(journal) {}
  std::string label() const override { return label_; }
  std::string url() const override { return url_; }
  Result<void> evaluate_script(std::string_view script) override;

  std::string url_ = "corvenly-app://localhost/";
  std::vector<std::string> scripts;
  bool fail_evaluation = false;

 private:
  std::string label_;
  std::vector<std::string>* journal_;
};

class FakeWindow final : public platform::Window {
 public:
  explicit FakeWindow(std::string label) : label_(label), webview_(std::move(label), &journal) {}
  std::string label() const override { return label_; }
  Result<void> unminimize() override { return op("unminimize"); }
  Result<void> show() override { return op("show"); }
  Result<void> set_focus() override { return op("set_focus"); }
  Result<void> set_icon(const platform::Icon&) override { return op("set_icon"); }
  platform::Webview& webview() override { return webview_; }
  FakeWebview& fake_webview() { return webview_; }

  std::vector<std::string> ops;
  // Window operations and evaluations ("eval <script>") in one order.
  std::vector<std::string> journal;
  bool fail_ops = false;  // operations are recorded, then fail

 private:
  Result<void> op(const char* name) {
    ops.emplace_back(name);
    journal.emplace_back(name);
    if (fail_ops) return fail(std::string(name) + " failed");
    return ok();
  }
  std::string label_;
  FakeWebview webview_;
};

class FakeApp final : public platform::App {
 public:
  FakeApp(platform::Builder builder, platform::AppConfig config);

  platform::StateRegistry& state() override { return builder_.state(); }
  platform::Window* window(std::string_view label) override;
  Result<void> run_on_main(std::function<void()> task) override;
  // The thread that made the app, or the one that pumps its tasks.
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_.load(); }
  bool window_focused(std::string_view label) const override;
  void activate() override { ++activations; }
  // Records the alert and answers with `alert_answer` (second button when
  // unset); after exit() it shows nothing and answers the second button.
  int run_alert(const platform::AlertSpec& alert) override;
  void exit(int code) override;
  void restart() override { exit(0); }
  const std::optional<platform::Icon>& default_window_icon() const override {
    return config_.default_window_icon;
  }
  Result<int> run(platform::RunEventHandler handler) override;
  // Answers on the main thread with `folder_choice`; records the message.
  void choose_folder(std::string_view message, FolderChosen done) override;
  std::optional<std::string> folder_choice;
  std::vector<std::string> chooser_messages;
  // Answers on the main thread with ok; counts the calls.
  void clear_website_data(WebsiteDataCleared done) override;
  int website_data_clears = 0;

  // Drivers for tests (main thread).
  void load_page(std::string_view label);
  void focus(std::string_view label, bool focused);
  // Calls the command handler as a page would and waits (pumping main-thread
  // tasks) for the answer.
  platform::CommandReply invoke(std::string name, std::string args_json = "{}",
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Runs queued main-thread tasks; returns how many ran.
  std::size_t pump();
  // Waits until a task is queued (or the timeout passes), then pumps.
  std::size_t pump_wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The event loop ends: later run_on_main calls fail and queued tasks are
  // destroyed unrun. run() does this after its loop.
  void close_loop();
  // Sets the window's focus flag without an event.
  void set_focused(std::string_view label, bool focused);

  FakeWindow* fake_window(std::string_view label);
  platform::Builder& builder() { return builder_; }
  const platform::AppConfig& config() const { return config_; }
  std::vector<std::string> run_events;  // "Ready", "ExitRequested 0", "Exit 0"
  std::function<void(FakeApp&)> while_running;  // runs after Ready
  // Alerts shown, with the number of activations before each.
  struct ShownAlert {
    platform::AlertSpec alert;
    int activations_before = 0;
  };
  std::vector<ShownAlert> alerts;
  std::function<int(const platform::AlertSpec&)> alert_answer;
  int activations = 0;
  std::vector<int> exit_codes;

  // Menus, status-bar icon, shortcuts and opened URLs. The *_error knobs make
  // the operation fail with that text.
  Result<platform::Menu> standard_menu() override;
  Result<void> set_app_menu(platform::Menu menu) override;
  void add_menu_listener(platform::MenuEventListener listener) override;
  Result<void> build_tray(platform::TrayIcon tray) override;
  Result<void> add_global_shortcuts(platform::ShortcutHandler handler) override;
  Result<void> register_global_shortcut(const platform::Hotkey& hotkey) override;
  // Hands the event to the run-event handler given to run(), or to
  // `run_handler` when set.
  void open_urls(std::vector<std::string> urls) override;
  std::optional<platform::Menu> standard_menu_override;
  std::optional<std::string> standard_menu_error, set_menu_error, tray_error, shortcuts_error, register_error;
  std::optional<platform::Menu> app_menu;
  std::optional<platform::TrayIcon> tray;
  std::vector<platform::Hotkey> registered_hotkeys;
  platform::RunEventHandler run_handler;
  std::size_t menu_listener_count() const { return menu_listeners_.size(); }
  // Drivers: a menu item chosen (every listener, in order); a hot key.
  void choose_menu_item(std::string id);
  void press_shortcut(const platform::Hotkey& hotkey, platform::ShortcutState state);

 private:
  std::vector<platform::MenuEventListener> menu_listeners_;
  platform::ShortcutHandler shortcut_handler_;
  platform::Builder builder_;
  platform::AppConfig config_;
  std::map<std::string, std::unique_ptr<FakeWindow>, std::less<>> windows_;
  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> tasks_;
  bool closed_ = false;
  mutable std::mutex focus_mutex_;
  std::set<std::string, std::less<>> focused_;
  std::atomic<std::thread::id> main_thread_{std::this_thread::get_id()};
  platform::RunEventHandler handler_;
  int exit_code_ = 0;
};

class FakeBackend final : public platform::Backend {
 public:
  Result<std::unique_ptr<platform::App>> build(platform::Builder builder, platform::AppConfig config) override;

  std::optional<std::string> build_error;
  std::function<void(FakeApp&)> while_running;
  FakeApp* last_app = nullptr;
  int builds = 0;
};

}  // namespace corvenly::testing
