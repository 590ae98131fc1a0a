#pragma once
// The webview framework as the shell uses it: one application with typed
// state, windows that host a webview on the app-internal origin, commands
// from the page, script evaluation, page-load, window and run events,
// main-thread dispatch, exit and relaunch. One backend per platform (GTK +
// WebKitGTK here) and an in-process fake for tests implement it.
//
// Threads: everything runs on the main thread except what says "any
// thread" (`run_on_main`, the focus question, the main-thread question) and
// the `Responder`, which may be used from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "platform/hotkey.hpp"
#include "platform/menu.hpp"
#include "platform/state_registry.hpp"

namespace corvenly::platform {

// ---- configuration -------------------------------------------------------

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // 8 bits per channel, rows top to bottom
};

struct WindowConfig {
  std::string label;
  std::string entry;  // path on the app-internal origin, e.g. "index.html"
  std::string title;
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool decorations = true;
  bool always_on_top = false;
  bool file_drop_enabled = true;
  bool javascript_enabled = true;
  bool link_previews = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
  std::optional<bool> devtools;  // unset: off in this build
};

// One answer of the app-internal origin.
struct SchemeResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// What serves the app-internal origin. Called on the main thread for every
// request; `path` is the request URL's path as sent (still percent-encoded).
// An error fails that one request.
class AssetServer {
 public:
  virtual ~AssetServer() = default;
  virtual Result<SchemeResponse> serve(std::string_view path) const = 0;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> csp_exempt_directives;
  std::vector<std::string> deep_link_schemes;
  std::optional<Icon> default_window_icon;
  std::shared_ptr<const AssetServer> assets;
};

// ---- the running application ---------------------------------------------

// A modal alert with one or two buttons.
struct AlertSpec {
  std::string title;
  std::string body;
  std::string primary;                   // the first button
  std::optional<std::string> secondary;  // the second button, when there is one
};
inline constexpr int kAlertFirstButton = 1000;
// The second button, and an alert closed without a button.
inline constexpr int kAlertSecondButton = 1001;

// run_on_main's failure once the event loop has ended.
inline constexpr std::string_view kLoopEnded = "the event loop has ended";

class Webview {
 public:
  virtual ~Webview() = default;
  virtual std::string label() const = 0;
  // The URL of the document shown now.
  virtual std::string url() const = 0;
  // Main thread. Runs the script in the page's main world, as no click of
  // the person; errors are dropped by the caller's choice (the result says
  // whether it was handed on).
  virtual Result<void> evaluate_script(std::string_view script) = 0;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<void> set_icon(const Icon& icon) = 0;
  virtual Webview& webview() = 0;
};

class AppHandle;

// Every listener gets every menu event, whichever menu the chosen item
// belongs to, in the order the listeners were added.
using MenuEventListener = std::function<void(AppHandle&, const MenuEvent&)>;
// A registered hot key was pressed or released; main thread.
using ShortcutHandler = std::function<void(AppHandle&, const Hotkey& shortcut, const ShortcutEvent& event)>;

// The status-bar icon. The menu holds items only; the tooltip stands where
// the status bar shows one (here: the indicator's title).
struct TrayIcon {
  Menu menu;
  std::string tooltip;
  std::optional<Icon> icon;
  MenuEventListener on_menu_event;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateRegistry& state() = 0;
  // Main thread. Null when no window has that label.
  virtual Window* window(std::string_view label) = 0;
  // Any thread. Queues the task for the main thread (tasks run in posting
  // order, also inside a modal alert's loop) and returns at once. Fails with
  // kLoopEnded once the event loop has ended; tasks still queued then are
  // destroyed unrun.
  virtual Result<void> run_on_main(std::function<void()> task) = 0;
  // Any thread. True on the thread that runs the event loop.
  virtual bool is_main_thread() const = 0;
  // Any thread. True when the window with that label exists and has the
  // keyboard focus.
  virtual bool window_focused(std::string_view label) const = 0;
  // Main thread. Brings the application's windows in front of other
  // applications.
  virtual void activate() = 0;
  // Main thread. Shows the alert modally and returns when it is answered:
  // kAlertFirstButton, or kAlertSecondButton for the second button, for an
  // alert closed without a button and for one ended by exit().
  virtual int run_alert(const AlertSpec& alert) = 0;
  // Main thread. Ends the event loop; open alerts end as dismissed and
  // later ones are not shown. The run-event handler then sees ExitRequested
  // and Exit, and the process ends with `code`.
  virtual void exit(int code) = 0;
  // Main thread. As exit(0), then starts the program again.
  virtual void restart() = 0;
  virtual const std::optional<Icon>& default_window_icon() const = 0;

  // Main thread. Opens the folder chooser (folders only, one choice, new
  // folders allowed, modal for "main") with `message` as its title and
  // "Choose Folder" on its accept button, and returns at once. `done` runs
  // once on the main thread with the chosen local path, or nullopt.
  using FolderChosen = std::function<void(std::optional<std::string> path)>;
  virtual void choose_folder(std::string_view message, FolderChosen done) = 0;

  // Main thread. Removes everything the webviews keep of the sites they
  // showed (HTTP cache, local and session storage, IndexedDB, cookies and
  // the rest), for every origin, and returns at once; `done` runs once on
  // the main thread with the outcome.
  using WebsiteDataCleared = std::function<void(Result<void>)>;
  virtual void clear_website_data(WebsiteDataCleared done) = 0;

  // ---- menus, status-bar icon, global shortcut, opened URLs (main thread)
  // This platform's standard application menu (standard_app_menu with the
  // product name).
  virtual Result<Menu> standard_menu() = 0;
  // Replaces the application menu of every window.
  virtual Result<void> set_app_menu(Menu menu) = 0;
  virtual void add_menu_listener(MenuEventListener listener) = 0;
  // Builds the status-bar icon and adds its listener to the app-wide list.
  // Fails when this build or session cannot show one; nothing is added then.
  virtual Result<void> build_tray(TrayIcon tray) = 0;
  // Adds the global-shortcut service, once, with no hot keys. Fails where
  // global shortcuts are not available (not an X11 display).
  virtual Result<void> add_global_shortcuts(ShortcutHandler handler) = 0;
  // Registers one hot key with the service. Fails without the service and
  // when the combination belongs to another application.
  virtual Result<void> register_global_shortcut(const Hotkey& hotkey) = 0;
  // Raises the OpenedUrls run event with the URLs as given.
  virtual void open_urls(std::vector<std::string> urls) = 0;
};

// ---- events ---------------------------------------------------------------

enum class RunEventKind { Ready, ExitRequested, Exit, OpenedUrls };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;
  std::vector<std::string> urls;  // OpenedUrls only
};

enum class WindowEventKind { Focused, CloseRequested, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Focused;
  bool focused = false;  // Focused only
};

// A page load is reported once it has committed or finished, never as it
// starts: at its start the outgoing document is still the page.
enum class PageLoadPhase { Committed, Finished };

struct PageLoad {
  PageLoadPhase phase = PageLoadPhase::Finished;
  std::string url;
};

// ---- commands ---------------------------------------------------------------

// A command's one answer: compact JSON text, or the bare error text.
using CommandReply = Result<std::string>;

// Where a command's answer goes. Implementations deliver on the main thread
// whatever thread `deliver` is called from.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void deliver(CommandReply reply) = 0;
};

// Exactly one answer per call: the first `reply` counts, later ones are
// dropped; a responder dropped unanswered answers kDroppedCommand, so the
// page never waits forever. Any thread; movable, not copyable.
class Responder {
 public:
  static constexpr std::string_view kDroppedCommand = "the command ended without an answer";

  explicit Responder(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void reply(CommandReply reply);
  bool answered() const { return sink_ == nullptr; }

 private:
  std::shared_ptr<ReplySink> sink_;
};

struct Invocation {
  std::string name;
  std::string args_json;  // the argument object as JSON text
  AppHandle* app = nullptr;
  std::string webview_label;
  Responder responder;
};

// "Command {name} not found": the framework's answer to a declined call.
std::string command_not_found(std::string_view name);

// ---- hooks, builder, backend ---------------------------------------------

using WindowEventHook = std::function<void(AppHandle&, Window&, const WindowEvent&)>;
using SetupHook = std::function<Result<void>(AppHandle&)>;
using PageLoadHook = std::function<void(AppHandle&, Webview&, const PageLoad&)>;
// Returns true when it took the call over (it answers through the moved-out
// responder, later and from any thread); false declines it and the framework
// answers command_not_found(name).
using CommandHandler = std::function<bool(Invocation&)>;
using RunEventHandler = std::function<void(AppHandle&, const RunEvent&)>;
using WebsiteDataClearedHook = std::function<void(Result<void>)>;

// How long anything waits for a clear of the webviews' data: the build
// before the first load, the way out, a sign-out.
inline constexpr std::chrono::seconds kWebsiteDataWait{10};

struct Hooks {
  WindowEventHook window_event;
  SetupHook setup;
  PageLoadHook page_load;
  CommandHandler command;
  WebsiteDataClearedHook website_data_cleared_first;
};

// Collects state and hooks before the build. Each hook is set once.
class Builder {
 public:
  Result<void> manage(AnyState state) { return state_.manage(std::move(state)); }
  void on_window_event(WindowEventHook hook);
  void setup(SetupHook hook);
  void on_page_load(PageLoadHook hook);
  void invoke_handler(CommandHandler handler);
  // The webviews' data is removed (as AppHandle::clear_website_data) before
  // they load their first page, which waits for it at most
  // kWebsiteDataWait; `done` runs on the main thread with the outcome
  // before that load (a wait that ran out is an error).
  void clear_website_data_first(WebsiteDataClearedHook done);

  StateRegistry& state() { return state_; }
  Hooks& hooks() { return hooks_; }
  // Names of the hooks in the order they were installed.
  const std::vector<std::string>& installed_hooks() const { return installed_; }

 private:
  StateRegistry state_;
  Hooks hooks_;
  std::vector<std::string> installed_;
};

class App : public AppHandle {
 public:
  // Main thread, once. Calls the setup hook, then hands Ready to `handler`,
  // then runs the event loop. A setup error is returned at once, before the
  // loop runs. When the loop ends: ExitRequested, Exit, and the exit code.
  virtual Result<int> run(RunEventHandler handler) = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Main thread, at most once, before build: connects to the display, so
  // the start-up can do its other steps on another thread meanwhile. A
  // backend without a display to open does nothing here.
  virtual Result<void> open_display() { return ok(); }
  // Main thread, at most once, once this start is the instance (and at the
  // latest in build): from now on SIGTERM and SIGHUP quit the app as the
  // menu's Quit does. Before, they end the process as the system does, so a
  // start asked to quit ends before it acts on any other instance.
  virtual void take_quit_signals() {}
  // Main thread, once: creates the configured windows and their webviews.
  virtual Result<std::unique_ptr<App>> build(Builder builder, AppConfig config) = 0;
};

}  // namespace corvenly::platform
