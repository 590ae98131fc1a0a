#pragma once
// The app window's page through the life of its web process. When that
// process ends (a crash, the out-of-memory killer), the keeper loads the
// page again, within PageRestartBounds; a page that keeps ending gives way
// to a page of the window's own that says so, with "Try again". The top
// frame never stays off the app: WebKit lets the shell tell a frame's
// navigation from the top frame's only once it has committed, so a
// document only frames may show (a blank one) that the top frame was sent
// to gives way at once to the app's document it left, and a failed load
// leaves no error page of WebKit's. The shell's
// scripts given while no page can take them (Sync now, quick capture, a
// sign-in link) are held and run once the page has loaded again. It also
// checks each document of the app against the page bridge: one copy of the
// bridge must have said it is there before the document's load finishes.
// Main thread only.
#include <cstddef>
#include <deque>
#include <functional>
#include <set>
#include <string>

#include <glib.h>

#include "platform/page_restarts.hpp"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserMessage WebKitUserMessage;
typedef struct _GtkWidget GtkWidget;

namespace corvenly::platform::gtk {

// The window's own page, shown when the page keeps ending.
inline constexpr const char* kPageStoppedTitle = "Corvenly's page stopped working";
inline constexpr const char* kPageStoppedText =
    "The page in this window ended unexpectedly several times in a row, so Corvenly stopped loading it again. "
    "Your Library and your settings are kept.";
inline constexpr const char* kTryAgain = "Try again";
// Held at most; the oldest goes first.
inline constexpr std::size_t kHeldScripts = 32;

class PageKeeper {
 public:
  struct Hooks {
    // Sends a script to the page as it is now.
    std::function<void(const std::string&)> send_script;
    // A document's load finished (the page-load hook runs here).
    std::function<void(const std::string& uri)> loaded;
    // A document of the app finished loading with `copies` copies of the
    // page bridge in it, not one: no command can reach the program.
    std::function<void(std::size_t copies)> bridge_failed;
    // True once the program is quitting: a process that ends then is left.
    std::function<bool()> quitting;
  };

  PageKeeper(WebKitWebView* view, std::string app_url, PageRestartBounds bounds, Hooks hooks);
  ~PageKeeper();
  PageKeeper(const PageKeeper&) = delete;
  PageKeeper& operator=(const PageKeeper&) = delete;

  // What the window shows: the page, or the window's own page in its place.
  GtkWidget* widget() const { return stack_; }
  // Loads the app's page and shows it.
  void load();
  // Sends the script now, or holds it while the page is down.
  void run_script(std::string script);
  // The window's own page while it is shown, else null.
  GtkWidget* stopped_page() const;

 private:
  static void on_terminated(WebKitWebView* view, int reason, gpointer self);
  static void on_load_changed(WebKitWebView* view, int event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, int event, char* uri, GError* error, gpointer self);
  static gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer self);
  void show_stopped_page();
  // Loads `uri` from the main loop: WebKit drops a load asked for inside
  // some of its signals.
  void load_soon(std::string uri);

  WebKitWebView* view_;
  std::string app_url_;
  PageRestarts restarts_;
  Hooks hooks_;
  GtkWidget* stack_ = nullptr;
  GtkWidget* stopped_ = nullptr;
  // From the end of a process to the next load of the app that finished.
  bool down_ = false;
  std::deque<std::string> held_;
  // The app's document shown last, for the way back.
  std::string last_app_uri_;
  std::string next_uri_;
  guint load_source_ = 0;
  // The document being loaded: committed as one of the app's, failed, and
  // the copies of the page bridge that said they are in it.
  bool committed_ = false;
  bool failed_ = false;
  // The top frame holds a document that is not the app's.
  bool off_app_ = false;
  std::set<std::string> bridges_;
};

}  // namespace corvenly::platform::gtk
