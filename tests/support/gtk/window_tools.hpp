#pragma once
// Driving the real window in end-to-end tests: script evaluation in a
// webview, waiting on the main loop, programs started beside the window,
// real pointer input through xdotool, and screenshots. Main thread only;
// the waiting functions run the main loop (nested) while they wait, so
// they may be called from inside a main-loop callback.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <glib.h>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkMenuItem GtkMenuItem;

namespace corvenly::testing {

// The environment of a window under test: the X11 backend, no
// accessibility bus, and software drawing, so screenshots see the page.
void set_window_test_environment();

// Runs `body`, the body of an async JavaScript function, in the view's main
// world (or in `world`), and hands on its value as text (a string as it is,
// other values converted), or "JS error: <message>".
void eval_async(WebKitWebView* view, const std::string& body, std::function<void(const std::string&)> done,
                const char* world = nullptr);
// The same, waiting; "JS error: timed out" after `timeout_ms`.
std::string eval(WebKitWebView* view, const std::string& body, int timeout_ms = 15000, const char* world = nullptr);

// Runs the main loop for `ms`.
void spin(int ms);
// Runs the main loop until `done` answers true (checked every 25 ms) or
// `timeout_ms` passed; the last answer of `done`.
bool spin_until(const std::function<bool()>& done, int timeout_ms);

// Starts a program without blocking the main loop; `done` gets its exit
// status, or -1 when it could not start, was killed after `timeout_ms` or
// ended by a signal. The child dies with this process.
void spawn_async(std::vector<std::string> argv, guint timeout_ms, std::function<void(int)> done);
// The same, waiting on the main loop.
int run_program(std::vector<std::string> argv, guint timeout_ms);

// The centre of the first element matching `selector` in screen
// coordinates, or nullopt when there is none.
std::optional<std::pair<int, int>> element_on_screen(WebKitWebView* view, const std::string& selector);
// The centre of a widget of a window shown on screen, in screen
// coordinates, or nullopt when it is not drawn.
std::optional<std::pair<int, int>> widget_on_screen(GtkWidget* widget);
// The texts of the labels and buttons inside `widget`, in order.
std::vector<std::string> texts_in(GtkWidget* widget);
// SIGKILLs the WebKit web processes this process started; how many.
int kill_web_processes();
// Real pointer input from another X client, started without a fork of this
// process (its timing stays the program's own).
bool xdotool(std::vector<std::string> args);
// Presses `keys` (xdotool's key names, "ctrl+shift+space") from another X
// client, and again while no press of the key `keyval` reached a key grab
// of this process on the root window within `wait_ms` (a filter ahead of
// GTK counts them), at most `tries` times. True once a press arrived: one
// that arrived is never repeated, so the program sees it exactly once, and
// one that came before the grab was in place does not fail the test.
bool press_keys_until_delivered(const std::string& keys, unsigned keyval, int tries = 5, int wait_ms = 3000);

// The items of a menu or a menu bar, separators left out; an item's label;
// the first item of `shell` with `label`, or null.
std::vector<GtkMenuItem*> items_of(GtkWidget* shell);
std::string label_of(GtkMenuItem* item);
GtkMenuItem* find_item(GtkWidget* shell, std::string_view label);

struct Screenshot {
  std::filesystem::path path;
  bool varied = false;  // more than three colours: not a blank or black window
};
// Saves the window as PNG under artifacts_dir() as `name`.png.
Screenshot save_screenshot(GtkWindow* window, const std::string& name);
// build/tests/artifacts of the main build tree.
std::filesystem::path artifacts_dir();

}  // namespace corvenly::testing
