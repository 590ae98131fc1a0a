/*
 * Lets a test act on a GTK window and its web view from their own thread, by running the main loop
 * until an answer arrives. Scripts and child programs share one pattern: a callback core
 * (eval_async, spawn_child) and waiting wrappers that park the answer in a shared optional and
 * poll it through spin_until. Positions are worked out in root-window coordinates, so they can be
 * passed to xdotool, which acts on the window from outside. Callbacks of the program under test
 * run during these waits, so a widget pointer held across one may no longer be valid.
 */
#include "support/gtk/window_tools.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json_record.hpp"

// Last: its macros (None, Status, Bool) would rename names above.
#include <X11/Xlib.h>

namespace corvenly::testing {

namespace fs = std::filesystem;

// Call it before GTK starts: GDK reads its backend when it opens the display, and WebKit's web
// processes inherit the environment they are started with.
void set_window_test_environment() {
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
}

void eval_async(WebKitWebView* view, const std::string& body, std::function<void(const std::string&)> done,
                const char* world) {
  // A C callback carries only one pointer, so the function moves to the heap and outlives this
  // call.
  auto* pending = new std::function<void(const std::string&)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, world, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        // Takes ownership back, so the function is freed once on every way out, after it has run.
        std::unique_ptr<std::function<void(const std::string&)>> callback(
            static_cast<std::function<void(const std::string&)>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        std::string text;
        // A script that throws gives a null value and sets the error; only a non-null value is
        // converted and released.
        if (value == nullptr) {
          text = std::string("JS error: ") + (error ? error->message : "?");
          if (error) g_error_free(error);
        } else {
          char* s = jsc_value_to_string(value);
          text = s ? s : "";
          g_free(s);
          g_object_unref(value);
        }
        (*callback)(text);
      },
      pending);
}

std::string eval(WebKitWebView* view, const std::string& body, int timeout_ms, const char* world) {
  // Shared with the callback, because after a timeout the script may still answer: the late text
  // then lands in memory the callback keeps alive, not in a stack frame that is gone.
  auto result = std::make_shared<std::optional<std::string>>();
  eval_async(view, body, [result](const std::string& text) { *result = text; }, world);
  if (!spin_until([&] { return result->has_value(); }, timeout_ms)) return "JS error: timed out";
  return **result;
}

// The timer gets the address of a local, which holds because the loop can't end before the timer
// has fired. The timer also wakes the blocking iteration when nothing else happens.
void spin(int ms) {
  bool over = false;
  g_timeout_add(static_cast<guint>(ms), [](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, &over);
  while (!over) g_main_context_iteration(nullptr, TRUE);
}

bool spin_until(const std::function<bool()>& done, int timeout_ms) {
  // The monotonic clock counts microseconds, so 15000 ms becomes 15000000; the 64-bit product
  // keeps long timeouts from overflowing an int. A condition that is true at once returns without
  // running the loop, and a slow callback can carry the wait past the end.
  const gint64 end = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
  while (!done()) {
    if (g_get_monotonic_time() >= end) return done();
    spin(25);
  }
  return true;
}

namespace {

// Chooses between a child tied to this process, which costs a fork, and one cheap to start that is
// not killed along with it.
enum class ChildLife { dies_with_parent, short_lived };

// `done` runs once: inside this call with -1 when the start fails, otherwise later from the main
// loop. The program is not searched for in PATH, so argv[0] must be a path.
void spawn_child(std::vector<std::string> argv, guint timeout_ms, ChildLife life, std::function<void(int)> done) {
  // Shared by the timeout and the child watch; the watch frees it, as it runs last.
  struct Child {
    GPid pid = 0;
    guint timeout = 0;
    bool killed = false;
    std::function<void(int)> done;
  };
  // These pointers lead into argv's own strings, which live until the spawn call returns; the list
  // must end with null.
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  auto* child = new Child{0, 0, false, std::move(done)};
  GError* error = nullptr;
  // A child set-up function makes GLib fork this process. A short-lived
  // child is started without one, so GLib uses posix_spawn, which shares the
  // memory until the exec: a fork write-protects every page of the program
  // under test, and its next writes fault, which a benchmark timing what a
  // keystroke starts would count.
  const bool dies_with_parent = life == ChildLife::dies_with_parent;
  // The child watch needs a child that GLib does not reap itself. Leaving descriptors open is one
  // of GLib's conditions for posix_spawn, next to having no set-up function.
  const auto flags = static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                              (dies_with_parent ? 0 : G_SPAWN_LEAVE_DESCRIPTORS_OPEN));
  GSpawnChildSetupFunc setup = nullptr;
  if (dies_with_parent) setup = [](gpointer) { ::prctl(PR_SET_PDEATHSIG, SIGKILL); };
  if (!g_spawn_async(nullptr, args.data(), nullptr, flags, setup, nullptr, &child->pid, &error)) {
    g_error_free(error);
    // Moved out first, so the state is already freed if the callback starts another child.
    auto finish = std::move(child->done);
    delete child;
    finish(-1);
    return;
  }
  child->timeout = g_timeout_add(timeout_ms, [](gpointer data) -> gboolean {
    auto* c = static_cast<Child*>(data);
    c->killed = true;
    // Returning G_SOURCE_REMOVE ends this timer, so its id is cleared; otherwise the watch would
    // remove a source that no longer exists. The state stays for the watch, which still reports
    // the killed child.
    c->timeout = 0;
    ::kill(c->pid, SIGKILL);
    return G_SOURCE_REMOVE;
  }, child);
  g_child_watch_add(child->pid, [](GPid pid, gint status, gpointer data) {
    auto* c = static_cast<Child*>(data);
    if (c->timeout != 0) g_source_remove(c->timeout);
    g_spawn_close_pid(pid);
    // An exit with 3 gives 3; death by a signal gives -1, and so does a child whose timeout fired,
    // however it ended.
    const int code = c->killed || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
    auto finish = std::move(c->done);
    delete c;
    finish(code);
  }, child);
}

int wait_for_child(std::vector<std::string> argv, guint timeout_ms, ChildLife life) {
  auto status = std::make_shared<std::optional<int>>();
  spawn_child(std::move(argv), timeout_ms, life, [status](int code) { *status = code; });
  // The kill comes at timeout_ms, and the extra 5 seconds let the watch report it: xdotool's 10000
  // ms are waited for up to 15000.
  spin_until([&] { return status->has_value(); }, static_cast<int>(timeout_ms) + 5000);
  return status->value_or(-1);
}

}  // namespace

void spawn_async(std::vector<std::string> argv, guint timeout_ms, std::function<void(int)> done) {
  spawn_child(std::move(argv), timeout_ms, ChildLife::dies_with_parent, std::move(done));
}

int run_program(std::vector<std::string> argv, guint timeout_ms) {
  return wait_for_child(std::move(argv), timeout_ms, ChildLife::dies_with_parent);
}

// The window must be realized, since its origin on the screen is asked for.
std::optional<std::pair<int, int>> element_on_screen(WebKitWebView* view, const std::string& selector) {
  // Dumped as JSON, the selector becomes a quoted JavaScript string, so quotes inside it can't end
  // the literal.
  const std::string body = "const el = document.querySelector(" + json::dump(json::Json(selector)) +
                           ");\n"
                           "if (!el) return 'none';\n"
                           "const r = el.getBoundingClientRect();\n"
                           "return JSON.stringify([r.left + r.width / 2, r.top + r.height / 2]);";
  // Neither "none" nor a "JS error" text is an array of two, so a missing element and a failed
  // script both give nullopt.
  auto at = json::parse(eval(view, body));
  if (!at || !at->is_array() || at->size() != 2) return std::nullopt;
  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  int in_x = 0;
  int in_y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(view), toplevel, 0, 0, &in_x, &in_y);
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
  // Window origin, plus the view's place in it, plus the page position cut to whole pixels: 100 +
  // 0 + 120.5 gives 220.
  return std::pair<int, int>{origin_x + in_x + static_cast<int>((*at)[0].get<double>()),
                             origin_y + in_y + static_cast<int>((*at)[1].get<double>())};
}

std::optional<std::pair<int, int>> widget_on_screen(GtkWidget* widget) {
  GtkWidget* toplevel = gtk_widget_get_toplevel(widget);
  if (!gtk_widget_is_drawable(widget) || gtk_widget_get_window(toplevel) == nullptr) return std::nullopt;
  int in_x = 0;
  int in_y = 0;
  if (!gtk_widget_translate_coordinates(widget, toplevel, 0, 0, &in_x, &in_y)) return std::nullopt;
  int origin_x = 0;
  int origin_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(toplevel), &origin_x, &origin_y);
  return std::pair<int, int>{origin_x + in_x + gtk_widget_get_allocated_width(widget) / 2,
                             origin_y + in_y + gtk_widget_get_allocated_height(widget) / 2};
}

std::vector<std::string> texts_in(GtkWidget* widget) {
  std::vector<std::string> texts;
  // Asked before the container test, because a GtkButton is a container too: its label would
  // otherwise be found as a child. A button without label text adds nothing.
  if (GTK_IS_BUTTON(widget)) {
    if (const char* label = gtk_button_get_label(GTK_BUTTON(widget))) texts.emplace_back(label);
    return texts;
  }
  if (GTK_IS_LABEL(widget)) {
    texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    return texts;
  }
  if (!GTK_IS_CONTAINER(widget)) return texts;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* it = children; it != nullptr; it = it->next) {
    for (auto& text : texts_in(GTK_WIDGET(it->data))) texts.push_back(std::move(text));
  }
  // The list is ours to free, the widgets in it are not.
  g_list_free(children);
  return texts;
}

// Only direct children of this process count. The signal is sent but not waited for, so a process
// may still be listed just after the return.
int kill_web_processes() {
  int killed = 0;
  const std::string parent = std::to_string(::getpid());
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended meanwhile yields no lines, so its parent stays empty and never matches.
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string name;
    std::string ppid;
    while (std::getline(status, line)) {
      // The search starts at 5, just past "Name:" or "PPid:", so "PPid:\t1234" gives "1234".
      if (line.starts_with("Name:")) name = line.substr(line.find_first_not_of(" \t", 5));
      if (line.starts_with("PPid:")) ppid = line.substr(line.find_first_not_of(" \t", 5));
    }
    // The kernel keeps the first 15 bytes of "WebKitWebProcess".
    if (ppid == parent && name.starts_with("WebKitWebProces") && ::kill(std::stoi(pid), SIGKILL) == 0) ++killed;
  }
  return killed;
}

bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  return wait_for_child(std::move(args), 10000, ChildLife::short_lived) == 0;
}

namespace {

// One key symbol can sit on several keys, hence a list of keycodes.
struct KeyWatch {
  std::vector<guint> keycodes;
  int presses = 0;
};

GdkFilterReturn count_presses(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* watch = static_cast<KeyWatch*>(data);
  const auto* event = static_cast<const XEvent*>(native);
  // A grab on the root window (the hot key's) receives the press there; a
  // press that missed the grab goes to the focus window instead.
  if (event->type == KeyPress && event->xkey.window == event->xkey.root &&
      std::find(watch->keycodes.begin(), watch->keycodes.end(), event->xkey.keycode) != watch->keycodes.end()) {
    ++watch->presses;
  }
  // Lets the event go on to GDK, so that counting does not take the press from the program.
  return GDK_FILTER_CONTINUE;
}

}  // namespace

bool press_keys_until_delivered(const std::string& keys, unsigned keyval, int tries, int wait_ms) {
  KeyWatch watch;
  GdkKeymapKey* entries = nullptr;
  gint count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &entries,
                                        &count)) {
    for (gint i = 0; i < count; ++i) watch.keycodes.push_back(entries[i].keycode);
    g_free(entries);
  }
  if (watch.keycodes.empty()) return false;
  // Null means the events of all windows. The filter points at a local, so each way out from here
  // must pass the removal below, with the same function and data.
  gdk_window_add_filter(nullptr, &count_presses, &watch);
  for (int i = 0; i < tries && watch.presses == 0; ++i) {
    // A failed xdotool ends the tries but still reaches the removal.
    if (!xdotool({"key", "--clearmodifiers", keys})) break;
    spin_until([&watch] { return watch.presses > 0; }, wait_ms);
  }
  gdk_window_remove_filter(nullptr, &count_presses, &watch);
  return watch.presses > 0;
}

std::vector<GtkMenuItem*> items_of(GtkWidget* shell) {
  std::vector<GtkMenuItem*> items;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* it = children; it != nullptr; it = it->next) {
    // A separator is a menu item as well, so it needs its own test. Items of submenus are not
    // entered.
    if (GTK_IS_MENU_ITEM(it->data) && !GTK_IS_SEPARATOR_MENU_ITEM(it->data)) {
      items.push_back(GTK_MENU_ITEM(it->data));
    }
  }
  g_list_free(children);
  return items;
}

std::string label_of(GtkMenuItem* item) {
  const char* label = gtk_menu_item_get_label(item);
  return label ? label : "";
}

GtkMenuItem* find_item(GtkWidget* shell, std::string_view label) {
  for (auto* item : items_of(shell)) {
    if (label_of(item) == label) return item;
  }
  return nullptr;
}

fs::path artifacts_dir() { return fs::path(CORVENLY_ARTIFACTS_DIR); }

Screenshot save_screenshot(GtkWindow* window, const std::string& name) {
  Screenshot out;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  // Without a GDK window, that is before the window is realized, the result has an empty path and
  // is not varied.
  if (gdk == nullptr) return out;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
  if (shot == nullptr) return out;
  fs::create_directories(artifacts_dir());
  out.path = artifacts_dir() / (name + ".png");
  gdk_pixbuf_save(shot, out.path.c_str(), "png", nullptr, nullptr);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  // Rows may be padded, so a row starts at y * stride, not at y * width * channels.
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  std::map<std::uint32_t, int> colours;
  for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 7) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 7) {
      const guchar* p = pixels + y * stride + x * channels;
      // Packs the three colour bytes into one key, 0x12, 0x34, 0x56 into 0x123456, leaving alpha
      // out. Only each seventh pixel both ways is sampled, so small details can be missed.
      colours[(std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2]]++;
    }
  }
  out.varied = colours.size() > 3;
  g_object_unref(shot);
  return out;
}

}  // namespace corvenly::testing
