#pragma once
// The GTK 3 + WebKitGTK 4.1 backend of the platform layer.
//
// - The app-internal origin is a custom scheme registered as secure (and
//   CORS-enabled), answered by the configured AssetServer.
// - Commands come from a relay in the script world of the page bridge, a
//   web-process extension loaded only from its folder beside the running
//   executable (build fails without it, naming the file). The relay, and
//   the page's IPC global, start with each document of the top frame of the
//   app origin only; a call is refused unless the view shows a document of
//   the app origin. Answers, and the scripts the shell runs in the page, go through
//   the bridge too: none acts as a person's click (WebKit's own script
//   calls all do).
// - The main frame never stays off the app origin: a navigation elsewhere
//   is refused at its decision, before any request goes out (only the
//   origins the policy lets frames show and the blank documents pass, since
//   the decision cannot tell frames apart); when the top frame commits one
//   of those, PageKeeper loads the app again once that load ends; a
//   main-frame response off the app origin is ignored, a failed load shows
//   no error page of WebKit's, and links that ask for a new window open
//   nothing.
// - The page bridge must be in the page, once: a document of the app whose
//   load finishes without it ends the start, with an alert to the person
//   (kBridgeFailedTitle) and "error while building Corvenly desktop
//   application: the page bridge did not load in the window's page: <file>".
// - When the page's web process ends, the window loads the page again
//   (PageKeeper, within PageRestartBounds), or shows a page of its own with
//   "Try again".
// - Going back never restores a document kept in memory: it loads anew.
// - window.open opens a popup: a plain view with no command channel, no IPC
//   global, no drag tracker and no page-load hook, whose pages see no
//   opener, that may show only about:blank and http(s) pages off the app
//   origin and the framework's localhost aliases, opens no windows itself
//   and closes when its web process ends.
// - Window drag: the page bridge's drag tracker (its world, top frame of the
//   app's documents) tells the view when the pointer is over an element
//   carrying kDragRegionAttribute; a primary press there starts
//   gtk_window_begin_move_drag from that press.
// - The page-load hook runs when a load has finished.
// - The application menu is a menu bar above the page; the status-bar icon
//   an ayatana indicator; the global hot key a keybinder grab (X11).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"
#include "platform/page_restarts.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenu GtkMenu;

namespace corvenly::platform::gtk {

// The alert of a start whose page bridge is not in the page.
inline constexpr std::string_view kBridgeFailedTitle = "Corvenly could not start";
inline constexpr std::string_view kBridgeFailedText =
    "The page bridge, a part of Corvenly that its window needs, did not load as it should, so the window cannot "
    "work. Install Corvenly again.";

// SIGTERM and SIGHUP, once taken (take_quit_signals, or build): they quit
// the app it built as the menu's Quit does, or the app it builds next
// before its loop.
struct QuitSignals;

class GtkBackend final : public Backend {
 public:
  // `argv` is the program's command line, kept for a relaunch. Main thread;
  // once it has taken SIGTERM and SIGHUP, watches them until it goes.
  explicit GtkBackend(std::vector<std::string> argv);
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;
  // Both fail with "cannot open a display" without one; build opens it
  // when open_display has not.
  Result<void> open_display() override;
  Result<std::unique_ptr<App>> build(Builder builder, AppConfig config) override;
  void take_quit_signals() override;
  // Before build: how often the window loads its page again when the
  // page's web process keeps ending (tests make the bounds their own).
  void set_page_restart_bounds(PageRestartBounds bounds) { restarts_ = bounds; }

 private:
  std::vector<std::string> argv_;
  bool display_open_ = false;
  std::unique_ptr<QuitSignals> quit_signals_;
  PageRestartBounds restarts_;
};

// Native objects of an App built by GtkBackend, for programs that drive the
// real window (the end-to-end tests and the benchmarks). Null otherwise.
WebKitWebView* native_webview(App& app, std::string_view label);
GtkWindow* native_window(App& app, std::string_view label);
WebKitWebContext* native_context(App& app);
// The window's own page shown in place of the page that kept ending, or
// null while the page is shown.
GtkWidget* native_stopped_page(App& app, std::string_view label);
// The views of the popup windows the page opened, in no particular order.
std::vector<WebKitWebView*> native_popup_views(App& app);
// The window's application menu bar, and the status-bar icon's menu: what a
// click in the indicator activates.
GtkWidget* native_menu_bar(App& app, std::string_view label);
GtkMenu* native_tray_menu(App& app);
// What the status-bar icon shows: the icon's file path, or its name.
std::string native_tray_icon(App& app);

}  // namespace corvenly::platform::gtk
