// The real window under Xvfb: the start-up path of the program (real engine
// and command bridge, a counting update driver) with the embedded web
// client, driven through the webview once the page has loaded, then through
// the hot key (xdotool), a second start of the program with a deep link, the
// status-bar menu and the menu bar, and ended by the status-bar "Quit". The
// app runs once; the tests read what the drive found.
//
// No status-bar host runs under Xvfb, so nothing can click the indicator:
// its items are activated in-process through the indicator's own GtkMenu,
// which is what the indicator does on a click.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "assets/asset_table.hpp"
#include "assets/serving.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "platform/app_origin.hpp"
#include "platform/gtk/gtk_backend.hpp"
#include "shell_commands/app_config.hpp"
#include "shell_commands/bridge_glue.hpp"
#include "shell_commands/hooks.hpp"
#include "identity/identity.hpp"
#include "shell_commands/page_load.hpp"
#include "support/desktop_session.hpp"
#include "support/files.hpp"
#include "support/loopback_http_server.hpp"
#include "support/gtk/window_tools.hpp"
#include "support/xvfb.hpp"
#include "shell_commands/startup.hpp"

namespace corvenly {
namespace {

namespace fs = std::filesystem;

// A page of another origin, framed by the app page: it tries every road to
// the commands and reports what it could reach.
constexpr const char* kForeignFrame = R"(<!doctype html><script>
var r = {};
r.ipcGlobal = typeof window.__CORVENLY_IPC__;
r.messageHandlers = typeof (window.webkit && window.webkit.messageHandlers);
try {
  parent.document.dispatchEvent(new CustomEvent('corvenly-ipc:request',
    { detail: '999\n' + JSON.stringify({ name: 'e2e_from_frame', args: {} }) }));
  r.parentDocument = 'reachable';
} catch (e) { r.parentDocument = 'blocked'; }
try { parent.__CORVENLY_IPC__.invoke('e2e_from_frame', {}); r.parentIpc = 'reachable'; }
catch (e) { r.parentIpc = 'blocked'; }
parent.postMessage(JSON.stringify(r), '*');
</script>)";

// A frame that sends the top frame to a blank document, without a click.
constexpr const char* kTopToBlankFrame = R"(<!doctype html><script>top.location.href = 'about:blank';</script>)";

constexpr const char* kDeepLink = "corvenly://auth-callback?code=a\"b\\c&state=\xc3\xa9\n";
// Handed over by a second start; it reaches the page in its serialised form.
constexpr const char* kSecondStartLink = "corvenly://auth-callback?code=second&state=s p\"/\xc3\xa9";
constexpr const char* kSecondStartSerialised = "corvenly://auth-callback?code=second&state=s%20p%22/%C3%A9";

struct Findings {
  bool finished = false;
  std::string failure;
  int page_loads = 0;
  std::string first_url;
  std::string status_text;
  std::string status_state;
  std::string status_direct;
  std::string error_reply;
  std::string cut_page;
  std::string init_globals;
  std::string kept_members;
  std::string policy_check;
  std::string frame_report;
  std::string after_reload;
  std::string deep_links_first_load;
  std::string after_navigation;
  std::map<std::string, std::string> main_frame_roads;  // road -> "<uri> <document kept>"
  // "<road>: <uri>" for each document off the app the top frame committed,
  // from the first road to the scenario's end.
  std::vector<std::string> off_app_commits;
  std::string road;  // the road taken last
  int unreachable_requests = 0;
  std::string subframes;
  std::vector<std::string> commands_seen;
  std::vector<std::string> verified_links;  // callbackUrl of each verify call
  std::string hotkey_events;
  int second_start_status = -1;
  std::string second_start_events;
  std::vector<std::string> tray_labels;
  bool tray_accelerator = false;
  std::string tray_icon;
  bool tray_icon_written = false;
  std::vector<std::string> menu_bar_labels;
  std::vector<std::string> app_submenu_labels;
  std::string tray_events;
  bool reopened = false;
  std::vector<std::string> update_calls;
  int exit_code = -1;
  fs::path screenshot;
  bool screenshot_varied = false;
  std::string popup_blank;
  std::string popup_written;
  std::string popup_page;
  std::string popup_uri;
  std::string popup_after_app_navigation;
  std::size_t popups_open = 0;
  std::size_t popups_after_app_open = 0;
  std::size_t popups_after_close = 0;
  std::string popup_commands;
  std::pair<int, int> window_before{-1, -1};
  std::pair<int, int> window_after_drag{-1, -1};
  std::pair<int, int> window_after_click{-1, -1};
  std::string drag_clicks;
};

Findings g_findings;

class CountingUpdates final : public shell_commands::UpdateDriver {
 public:
  platform::AnyState new_service() override { return noop_.new_service(); }
  void start(platform::AppHandle&) override { g_findings.update_calls.emplace_back("start"); }
  void check_in_background(platform::AppHandle&, shell_commands::CheckTrigger trigger) override {
    g_findings.update_calls.push_back("check " + std::to_string(static_cast<int>(trigger)));
  }
  void on_focus(platform::AppHandle&) override {}
  void install_on_exit(platform::AppHandle&) override { g_findings.update_calls.emplace_back("install_on_exit"); }

 private:
  shell_commands::NoopUpdateDriver noop_;
};

using testing::find_item;
using testing::items_of;
using testing::label_of;
using testing::Xvfb;

// Runs JavaScript function bodies in the page one after another.
class Driver {
 public:
  using Step = std::function<void(Driver&)>;

  Driver(platform::App& app, WebKitWebView* view) : app_(app), view_(view) {}

  void add(Step step) { steps_.push_back(std::move(step)); }
  void next() {
    if (index_ >= steps_.size()) {
      finish("");
      return;
    }
    auto& step = steps_[index_++];
    step(*this);
  }
  // Runs `body` (an async function body returning a string) and hands the
  // string on, then moves to the next step.
  void eval(const std::string& body, std::function<void(const std::string&)> done) {
    testing::eval_async(view_, body, [this, done = std::move(done)](const std::string& text) {
      done(text);
      next();
    });
  }
  void wait_for_load() { waiting_for_load_ = true; }
  void on_load() {
    if (waiting_for_load_) {
      waiting_for_load_ = false;
      next();
    }
  }
  void finish(const std::string& failure) {
    if (g_findings.finished) return;
    g_findings.finished = true;
    g_findings.failure = failure;
    app_.exit(0);
  }
  // The drive is over; `ending` is what ends the application.
  void finish_by(const std::function<void()>& ending) {
    if (g_findings.finished) return;
    g_findings.finished = true;
    ending();
  }
  platform::App& app() const { return app_; }
  WebKitWebView* view() const { return view_; }

 private:
  platform::App& app_;
  WebKitWebView* view_;
  std::vector<Step> steps_;
  std::size_t index_ = 0;
  bool waiting_for_load_ = false;
};

void save_screenshot(GtkWindow* window) {
  const auto shot = testing::save_screenshot(window, "shell-e2e-window");
  g_findings.screenshot = shot.path;
  g_findings.screenshot_varied = shot.varied;
}

// The page records the events the shell sends it.
constexpr const char* kRecordEvents = R"(
  window.__e2eEvents = [];
  for (const name of ['corvenly:quick-capture', 'corvenly:sync-now', 'corvenly:auth-callback']) {
    window.addEventListener(name, e => window.__e2eEvents.push(
      name + (e.detail && e.detail.url !== undefined ? ' ' + e.detail.url : '')));
  }
  return 'recording';)";

// Waits until `count` events arrived (or 5 s passed), then a little longer
// so that a second, unwanted one would show; returns them with the array.
std::string read_events(int count) {
  return "for (let i = 0; i < 200 && window.__e2eEvents.length < " + std::to_string(count) +
         "; i++) await new Promise(r => setTimeout(r, 25));\n"
         "await new Promise(r => setTimeout(r, 300));\n"
         "const events = window.__e2eEvents.splice(0);\n"
         "return JSON.stringify({ events, links: window.__CORVENLY_PENDING_AUTH_CALLBACKS__ || null });";
}

void add_menu_and_link_steps(Driver& d, GtkWindow* window) {
  d.add([](Driver& d) { d.eval(kRecordEvents, [](const std::string&) {}); });
  // The hot key from another X client, pressed until the X server delivered
  // it to this process; that one press must give one event.
  d.add([](Driver& d) {
    if (!testing::press_keys_until_delivered("ctrl+shift+space", GDK_KEY_space)) {
      g_findings.hotkey_events = "the X server delivered none of 5 presses of the hot key";
    }
    d.next();
  });
  d.add([](Driver& d) {
    d.eval(read_events(1), [](const std::string& r) {
      if (g_findings.hotkey_events.empty()) g_findings.hotkey_events = r;
    });
  });
  // A second start of the program with a deep link hands it over and ends.
  d.add([](Driver& d) {
    testing::spawn_async({std::string(CORVENLY_BINARY_DIR) + "/corvenly-desktop", kSecondStartLink}, 20000, [&d](int status) {
      g_findings.second_start_status = status;
      d.next();
    });
  });
  d.add([](Driver& d) { d.eval(read_events(1), [](const std::string& r) { g_findings.second_start_events = r; }); });
  // The status-bar menu and the menu bar.
  d.add([window](Driver& d) {
    GtkMenu* tray = platform::gtk::native_tray_menu(d.app());
    GtkWidget* bar = platform::gtk::native_menu_bar(d.app(), "main");
    if (tray == nullptr || bar == nullptr) {
      d.finish(tray == nullptr ? "no status-bar menu" : "no menu bar");
      return;
    }
    for (auto* item : items_of(GTK_WIDGET(tray))) g_findings.tray_labels.push_back(label_of(item));
    g_findings.tray_icon = platform::gtk::native_tray_icon(d.app());
    g_findings.tray_icon_written = fs::is_regular_file(g_findings.tray_icon);
    if (auto* quick = find_item(GTK_WIDGET(tray), "Quick capture")) {
      guint key = 0;
      GdkModifierType mods{};
      gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(quick))), &key, &mods);
      g_findings.tray_accelerator = key == GDK_KEY_space && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    }
    auto top = items_of(bar);
    for (auto* item : top) g_findings.menu_bar_labels.push_back(label_of(item));
    GtkWidget* app_submenu = top.empty() ? nullptr : gtk_menu_item_get_submenu(top[0]);
    if (app_submenu != nullptr) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(app_submenu));
      for (GList* it = children; it != nullptr; it = it->next) {
        g_findings.app_submenu_labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(it->data)
                                                    ? "---"
                                                    : label_of(GTK_MENU_ITEM(it->data)));
      }
      g_list_free(children);
    }
    for (const char* label : {"Sync now", "Quick capture", "Check for updates\u2026"}) {
      if (auto* item = find_item(GTK_WIDGET(tray), label)) gtk_menu_item_activate(item);
    }
    if (app_submenu != nullptr) {
      if (auto* item = find_item(app_submenu, "Check for updates\u2026")) gtk_menu_item_activate(item);
    }
    gtk_widget_hide(GTK_WIDGET(window));
    if (auto* item = find_item(GTK_WIDGET(tray), "Open Corvenly")) gtk_menu_item_activate(item);
    g_findings.reopened = gtk_widget_get_visible(GTK_WIDGET(window));
    d.next();
  });
  d.add([](Driver& d) { d.eval(read_events(2), [](const std::string& r) { g_findings.tray_events = r; }); });
  d.add([](Driver& d) {
    d.finish_by([&d] {
      if (auto* quit = find_item(GTK_WIDGET(platform::gtk::native_tray_menu(d.app())), "Quit Corvenly")) {
        gtk_menu_item_activate(quit);
      } else {
        g_findings.failure = "no Quit item";
        d.app().exit(0);
      }
    });
  });
}

// A page the popup may show: a web page of another origin.
testing::LoopbackHttpServer& popup_page_server() {
  static testing::LoopbackHttpServer server({200,
                                            {{"Content-Type", "text/html"}},
                                            "<!doctype html><title>Popup page</title><p>media</p>"});
  return server;
}

std::pair<int, int> window_position(GtkWindow* window) {
  int x = -1;
  int y = -1;
  gdk_window_get_root_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
  return {x, y};
}

// window.open opens a plain popup: no command channel, no desktop globals,
// never the app origin; it closes when its own page asks.
void add_popup_steps(Driver& d) {
  d.add([](Driver& d) {
    d.eval(R"(
      window.__e2ePopup = window.open('about:blank', 'media');
      const w = window.__e2ePopup;
      if (!w) return 'no window';
      return JSON.stringify({ ipc: typeof w.__CORVENLY_IPC__, desktop: typeof w.corvenlyDesktop,
                              handler: typeof (w.webkit && w.webkit.messageHandlers &&
                                               w.webkit.messageHandlers.corvenlyIpc) });)",
           [](const std::string& r) { g_findings.popup_blank = r; });
  });
  // A document the app writes into it takes the app's address, but nothing
  // of the shell's comes with it.
  d.add([](Driver& d) {
    d.eval(R"(
      const w = window.__e2ePopup;
      w.document.open();
      w.document.write('<p data-corvenly-drag-region>written</p>');
      w.document.close();
      return JSON.stringify({ url: w.document.URL, ipc: typeof w.__CORVENLY_IPC__, opener: w.opener === null });)",
           [](const std::string& r) { g_findings.popup_written = r; });
  });
  d.add([](Driver& d) {
    g_findings.popups_open = platform::gtk::native_popup_views(d.app()).size();
    const std::string page = popup_page_server().origin() + "/media/page.html";
    d.eval("window.__e2ePopup.location.href = " + json::dump(json::Json(page)) + "; return 'navigating';",
           [](const std::string&) {});
  });
  d.add([](Driver& d) {
    auto popups = platform::gtk::native_popup_views(d.app());
    if (popups.size() != 1) {
      d.finish("expected one popup, found " + std::to_string(popups.size()));
      return;
    }
    WebKitWebView* popup = popups.front();
    testing::spin_until([popup] {
      const char* uri = webkit_web_view_get_uri(popup);
      return uri != nullptr && std::string_view(uri).starts_with("http://127.0.0.1");
    }, 10000);
    testing::spin_until([popup] { return webkit_web_view_get_title(popup) != nullptr &&
                                         std::string_view(webkit_web_view_get_title(popup)) == "Popup page"; },
                        10000);
    const char* uri = webkit_web_view_get_uri(popup);
    g_findings.popup_uri = uri ? uri : "";
    g_findings.popup_page = testing::eval(popup, R"(
      let call = 'none';
      try { await window.__CORVENLY_IPC__.invoke('desktop_get_status', {}); call = 'answered'; }
      catch (e) { call = 'failed'; }
      return JSON.stringify({ ipc: typeof window.__CORVENLY_IPC__, desktop: typeof window.corvenlyDesktop,
                              handlers: typeof (window.webkit && window.webkit.messageHandlers &&
                                                window.webkit.messageHandlers.corvenlyIpc),
                              call });)");
    // The popup cannot go to the app origin, nor can the page open it there.
    testing::eval(popup, "location.href = 'corvenly-app://localhost/'; return 'asked';");
    testing::spin(800);
    uri = webkit_web_view_get_uri(popup);
    g_findings.popup_after_app_navigation = uri ? uri : "";
    d.eval("return String(window.open('corvenly-app://localhost/', 'second'));", [](const std::string&) {});
  });
  d.add([](Driver& d) {
    testing::spin(500);
    g_findings.popups_after_app_open = platform::gtk::native_popup_views(d.app()).size();
    // Its page has no opener, so the app cannot close it; its own page can.
    auto popups = platform::gtk::native_popup_views(d.app());
    if (!popups.empty()) testing::eval(popups.front(), "window.close(); return 'closing';");
    d.next();
  });
  d.add([](Driver& d) {
    testing::spin_until([&d] { return platform::gtk::native_popup_views(d.app()).empty(); }, 5000);
    g_findings.popups_after_close = platform::gtk::native_popup_views(d.app()).size();
    d.next();
  });
}

// The roads by which a top frame could leave the app for a document only
// frames may show. A blank document gives way at once to the app's (a new
// document of it: the old one is gone once the blank one commits); a load
// that fails leaves the app's document as it was, without an error page.
void add_main_frame_steps(Driver& d) {
  struct Road {
    const char* name;
    const char* script;
  };
  static const Road roads[] = {
      {"the page to a blank document", "location.href = 'about:blank';"},
      {"a sandboxed frame that may navigate the top",
       R"(const frame = document.createElement('iframe');
          frame.sandbox = 'allow-scripts allow-top-navigation';
          frame.src = 'corvenly-e2e://top-to-blank/';
          document.body.appendChild(frame);)"},
      {"the page to a frame source out of reach", "location.href = 'corvenly-e2e://unreachable/';"},
  };
  // Whenever it comes: WebKit's error page commits after the failed load
  // has ended, and the way back to the app after that.
  d.add([](Driver& d) {
    auto on_commit = +[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
      const char* uri = webkit_web_view_get_uri(view);
      if (event == WEBKIT_LOAD_COMMITTED && (uri == nullptr || !platform::is_app_origin_url(uri))) {
        g_findings.off_app_commits.push_back(g_findings.road + ": " + (uri ? uri : ""));
      }
    };
    g_signal_connect(d.view(), "load-changed", G_CALLBACK(on_commit), nullptr);
    d.next();
  });
  for (const Road& road : roads) {
    d.add([&road](Driver& d) {
      g_findings.road = road.name;
      d.eval("window.__e2eDocument = 'kept'; " + std::string(road.script) + " return 'asked';",
             [](const std::string&) {});
    });
    d.add([&road](Driver& d) {
      // Until the window is back on the app with a document of it that
      // answers: a new one, or the one that asked once its load failed.
      std::string kept;
      const int requests = g_findings.unreachable_requests;
      testing::spin_until(
          [&] {
            const char* uri = webkit_web_view_get_uri(d.view());
            if (uri == nullptr || !platform::is_app_origin_url(uri) || webkit_web_view_is_loading(d.view())) {
              return false;
            }
            kept = testing::eval(d.view(), R"(return document.querySelector('[data-testid="app-frame"]')
                                                  ? String(window.__e2eDocument) : 'no app here';)",
                                 2000);
            return kept == "undefined" || (kept == "kept" && g_findings.unreachable_requests > requests);
          },
          20000);
      const char* uri = webkit_web_view_get_uri(d.view());
      g_findings.main_frame_roads[road.name] = std::string(uri ? uri : "") + " " + kept;
      d.next();
    });
  }
  // Frames still show blank documents and their own source.
  d.add([](Driver& d) {
    d.eval(R"(
      const loaded = frame => new Promise(resolve => frame.addEventListener('load', () => resolve(frame)));
      const blank = document.createElement('iframe');
      blank.src = 'about:blank';
      const inline = document.createElement('iframe');
      inline.srcdoc = '<p>inside</p>';
      const both = Promise.all([loaded(blank), loaded(inline)]);
      document.body.append(blank, inline);
      await both;
      const found = { blank: blank.contentDocument.URL, inline: inline.contentDocument.body.textContent };
      blank.remove();
      inline.remove();
      return JSON.stringify(found);)",
           [](const std::string& r) { g_findings.subframes = r; });
  });
}

// A press on a drag place moves the window with the pointer; a press on a
// control inside it is an ordinary click.
void add_drag_steps(Driver& d, GtkWindow* window) {
  d.add([](Driver& d) {
    d.eval(R"(
      const strip = document.createElement('div');
      strip.id = 'e2e-drag';
      strip.setAttribute('data-corvenly-drag-region', '');
      strip.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:60px;z-index:9999;background:#ccc';
      const button = document.createElement('button');
      button.id = 'e2e-drag-button';
      button.textContent = 'inside';
      button.style.cssText = 'position:absolute;right:10px;top:10px;width:80px;height:40px';
      window.__e2eDragClicks = 0;
      button.addEventListener('click', () => window.__e2eDragClicks++);
      strip.appendChild(button);
      document.body.appendChild(strip);
      return 'ready';)",
           [](const std::string&) {});
  });
  d.add([window](Driver& d) {
    const auto strip = testing::element_on_screen(d.view(), "#e2e-drag");
    if (!strip) {
      d.finish("no drag strip");
      return;
    }
    // Towards the strip's left end, away from the button.
    const int x = strip->first - 150;
    const int y = strip->second;
    g_findings.window_before = window_position(window);
    testing::xdotool({"mousemove", std::to_string(x), std::to_string(y)});
    testing::spin(300);
    testing::xdotool({"mousedown", "1"});
    testing::spin(200);
    for (int step = 1; step <= 5; ++step) {
      testing::xdotool({"mousemove", std::to_string(x + 30 * step), std::to_string(y + 16 * step)});
      testing::spin(60);
    }
    testing::xdotool({"mouseup", "1"});
    testing::spin(400);
    g_findings.window_after_drag = window_position(window);
    const auto button = testing::element_on_screen(d.view(), "#e2e-drag-button");
    if (button) {
      testing::xdotool({"mousemove", std::to_string(button->first), std::to_string(button->second)});
      testing::spin(300);
      testing::xdotool({"click", "1"});
      testing::spin(400);
    }
    g_findings.window_after_click = window_position(window);
    d.eval("document.getElementById('e2e-drag').remove(); return String(window.__e2eDragClicks);",
           [](const std::string& r) { g_findings.drag_clicks = r; });
  });
}

void add_steps(Driver& d, GtkWindow* window) {
  // The web client rendered its frame, and a command answers the page.
  d.add([](Driver& d) {
    d.eval(R"(
      for (let i = 0; i < 200 && !document.querySelector('[data-testid="app-frame"]'); i++)
        await new Promise(r => setTimeout(r, 25));
      const direct = await window.__CORVENLY_IPC__.invoke('desktop_get_status', {});
      return JSON.stringify({ frame: document.querySelector('[data-testid="app-frame"]') !== null,
                              boot: document.getElementById('app-boot') !== null, direct: JSON.stringify(direct) });)",
           [](const std::string& r) {
             auto j = json::parse(r);
             if (!j) return;
             g_findings.status_state = (*j)["frame"].get<bool>() ? "rendered" : "missing";
             g_findings.status_text = (*j)["boot"].get<bool>() ? "boot screen still shown" : "";
             g_findings.status_direct = (*j)["direct"].get<std::string>();
           });
  });
  d.add([](Driver& d) {
    d.eval("return JSON.stringify(window.__CORVENLY_PENDING_AUTH_CALLBACKS__ || null);",
           [](const std::string& r) { g_findings.deep_links_first_load = r; });
  });
  d.add([](Driver& d) {
    d.eval(R"(
      try { await window.__CORVENLY_IPC__.invoke('desktop_does_not_exist', { a: 1 }); return 'resolved'; }
      catch (e) { return typeof e + ':' + e; })",
           [](const std::string& r) { g_findings.error_reply = r; });
  });
  // A page of the feed the service cut through an emoji, with one item
  // nested too deep, as the page sends it through the shell's reader.
  d.add([](Driver& d) {
    d.eval(R"(
      let deep = 1, nested = 1;
      for (let i = 0; i < 129; i++) deep = [deep];
      for (let i = 0; i < 128; i++) nested = [nested];
      const report = await window.__CORVENLY_IPC__.invoke('desktop_apply_changes_and_hydrate', {
        userId: 'e2e-reader', nowIso: 'n',
        page: { events: [{ seq: 1, event_type: 'item.updated', item_id: 'cut', timestamp: 't', note: '\ud83d' }] },
        hydratedItems: [{ id: 'cut', user_id: 'e2e-reader', title: 'Cut \ud83d' },
                        { id: 'deep', user_id: 'e2e-reader', marks: deep },
                        { id: 'nested', user_id: 'e2e-reader', marks: nested }] });
      const item = await window.__CORVENLY_IPC__.invoke('desktop_get_library_item', { userId: 'e2e-reader', itemId: 'cut' });
      return JSON.stringify({ report, title: item && item.title });)",
           [](const std::string& r) { g_findings.cut_page = r; });
  });
  d.add([](Driver& d) {
    d.eval(R"(
      const flags = [];
      for (let i = 0; i < localStorage.length; i++) {
        const k = localStorage.key(i);
        if (k.startsWith('corvenly.flag.')) flags.push(k + '=' + localStorage.getItem(k));
      }
      flags.sort();
      return JSON.stringify({ isDesktop: window.corvenlyDesktop && window.corvenlyDesktop.isDesktop, flags });)",
           [](const std::string& r) { g_findings.init_globals = r; });
  });
  // The start script keeps members a host put there.
  d.add([](Driver& d) {
    const std::string body = "window.corvenlyDesktop = { apiOrigin: 'https://host.example' };\n" +
                             std::string(shell_commands::DESKTOP_INIT_SCRIPT) +
                             "\nreturn JSON.stringify(window.corvenlyDesktop);";
    d.eval(body, [](const std::string& r) { g_findings.kept_members = r; });
  });
  // An inline script without the nonce is blocked; one with it runs.
  d.add([](Driver& d) {
    d.eval(R"(
      const violations = [];
      document.addEventListener('securitypolicyviolation', e => { if (e.violatedDirective.startsWith('script')) violations.push(e.violatedDirective); });
      const nonce = document.querySelector('script[nonce]').nonce;
      const bad = document.createElement('script');
      bad.textContent = 'window.__e2eWithoutNonce = true;';
      document.head.appendChild(bad);
      const good = document.createElement('script');
      good.nonce = nonce;
      good.textContent = 'window.__e2eWithNonce = true;';
      document.head.appendChild(good);
      await new Promise(r => setTimeout(r, 200));
      return JSON.stringify({ boot: document.documentElement.dataset.theme || '', nonceLength: nonce.length, withoutNonce: window.__e2eWithoutNonce === true,
                              withNonce: window.__e2eWithNonce === true, violations });)",
           [](const std::string& r) { g_findings.policy_check = r; });
  });
  // A frame of another origin cannot reach the commands.
  d.add([](Driver& d) {
    d.eval(R"(
      const report = new Promise(resolve => window.addEventListener('message', e => resolve(e.data)));
      const frame = document.createElement('iframe');
      frame.src = 'corvenly-e2e://frame/';
      document.body.appendChild(frame);
      const timeout = new Promise(r => setTimeout(() => r('no report'), 5000));
      const result = await Promise.race([report, timeout]);
      await new Promise(r => setTimeout(r, 300));
      return result;)",
           [](const std::string& r) { g_findings.frame_report = r; });
  });
  d.add([window](Driver& d) {
    save_screenshot(window);
    d.next();
  });
  // isDesktop is set again after a reload.
  d.add([](Driver& d) {
    d.eval("localStorage.setItem('corvenly.flag.linked-sources-bible', 'off'); return 'set';",
           [](const std::string&) {});
  });
  d.add([](Driver& d) {
    d.wait_for_load();
    webkit_web_view_reload(d.view());
  });
  d.add([](Driver& d) {
    d.eval(R"(return JSON.stringify({ isDesktop: window.corvenlyDesktop && window.corvenlyDesktop.isDesktop,
                                      bible: localStorage.getItem('corvenly.flag.linked-sources-bible'),
                                      links: window.__CORVENLY_PENDING_AUTH_CALLBACKS__ || null });)",
           [](const std::string& r) { g_findings.after_reload = r; });
  });
  // The main frame stays on the app origin.
  d.add([](Driver& d) {
    d.eval(R"(
      location.href = 'corvenly-e2e://frame/';
      await new Promise(r => setTimeout(r, 800));
      return 'navigated';)",
           [](const std::string&) {});
  });
  d.add([](Driver& d) {
    const char* uri = webkit_web_view_get_uri(d.view());
    g_findings.after_navigation = uri ? uri : "";
    d.next();
  });
  add_main_frame_steps(d);
  add_popup_steps(d);
  add_drag_steps(d, window);
  add_menu_and_link_steps(d, window);
}

void serve_foreign(WebKitURISchemeRequest* request, gpointer) {
  // A frame source out of reach, as one is offline.
  if (std::string_view(webkit_uri_scheme_request_get_uri(request)).starts_with("corvenly-e2e://unreachable/")) {
    ++g_findings.unreachable_requests;
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, "the host cannot be reached");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const bool to_blank =
      std::string_view(webkit_uri_scheme_request_get_uri(request)).starts_with("corvenly-e2e://top-to-blank/");
  const char* page = to_blank ? kTopToBlankFrame : kForeignFrame;
  const std::size_t size = std::strlen(page);
  GInputStream* stream = g_memory_input_stream_new_from_data(page, static_cast<gssize>(size), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

class ShellE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static Xvfb xvfb;
    if (!xvfb.start()) {
      g_findings.failure = "Xvfb did not start";
      return;
    }
    static testing::FreshHome home;
    testing::set_window_test_environment();
    run_shell();
  }

  static void run_shell() {
    platform::gtk::GtkBackend backend({"corvenly-desktop"});
    shell_commands::DesktopEngineFactory engines;
    auto services = std::make_shared<shell_commands::PlatformShellServices>();
    CountingUpdates updates;
    shell_commands::InstanceTools tools{process::SystemRunner::instance()};
    auto bridge = shell_commands::bridge_command_handler(services);
    shell_commands::ShellDeps deps;
    // A sign-in link on the command line, with characters the script must
    // carry through its JSON string.
    deps.args = {"corvenly-desktop", kDeepLink};
    deps.support = identity::support_dir_location();
    deps.own_pid = static_cast<std::uint32_t>(::getpid());
    deps.backend = &backend;
    deps.engines = &engines;
    deps.updates = &updates;
    deps.commands = [bridge](platform::Invocation& call) {
      g_findings.commands_seen.push_back(call.name);
      if (call.name == "desktop_auth_verify_deep_link") {
        if (auto args = json::parse(call.args_json); args && (*args)["callbackUrl"].is_string()) {
          g_findings.verified_links.push_back((*args)["callbackUrl"].get<std::string>());
        }
      }
      return bridge(call);
    };
    deps.tools = &tools;
    deps.assets = &assets::embedded_asset_table();
    deps.random = &crypto::SystemRandom::instance();
    platform::DeepLinkHandover handover(deps.support.dir / shell_commands::kHandoverSocketName, "corvenly://",
                                        ::geteuid());
    deps.handover = &handover;

    auto builder = shell_commands::prepare_shell(deps);
    std::unique_ptr<Driver> driver;
    auto release_hook = builder.hooks().page_load;
    builder.on_page_load([&](platform::AppHandle& app, platform::Webview& view, const platform::PageLoad& load) {
      release_hook(app, view, load);
      if (++g_findings.page_loads == 1) g_findings.first_url = load.url;
      if (driver) driver->on_load();
    });
    auto config = shell_commands::generate_config_on_thread([&deps] {
      return shell_commands::generate_app_config(*deps.assets, *deps.random);
    });
    // Let the test frame in; everything else stays as configured.
    const std::string frame_src = "frame-src 'self'";
    const auto at = config.content_security_policy.find(frame_src);
    config.content_security_policy.insert(at + frame_src.size(), " corvenly-e2e:");
    config.assets = std::make_shared<assets::EmbeddedAssetServer>(
        *deps.assets, config.content_security_policy, config.csp_exempt_directives, *deps.random);

    auto app = backend.build(std::move(builder), std::move(config));
    if (!app) {
      g_findings.failure = "build: " + app.error();
      return;
    }
    WebKitWebContext* context = platform::gtk::native_context(**app);
    webkit_web_context_register_uri_scheme(context, "corvenly-e2e", serve_foreign, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          "corvenly-e2e");
    driver = std::make_unique<Driver>(**app, platform::gtk::native_webview(**app, "main"));
    add_steps(*driver, platform::gtk::native_window(**app, "main"));
    driver->wait_for_load();
    auto* raw_driver = driver.get();
    g_timeout_add_seconds(
        70, [](gpointer data) -> gboolean {
          static_cast<Driver*>(data)->finish("timed out");
          return G_SOURCE_REMOVE;
        },
        raw_driver);
    shell_commands::bind_running_app(**app);
    auto code = (*app)->run(shell_commands::make_run_event_handler(updates));
    shell_commands::release_running_app(**app);
    handover.stop();
    engines.stop_opening();
    services->detach();
    if (!code) g_findings.failure = "run: " + code.error();
    if (code) g_findings.exit_code = *code;
  }

  void SetUp() override {
    ASSERT_TRUE(g_findings.failure.empty()) << g_findings.failure;
    ASSERT_TRUE(g_findings.finished);
  }
};

TEST_F(ShellE2E, LoadsTheEmbeddedPageFromTheAppOrigin) {
  EXPECT_EQ(g_findings.first_url, std::string(platform::kAppOrigin) + "/");
  EXPECT_GE(g_findings.page_loads, 2);  // first load and the reload
}

TEST_F(ShellE2E, TheWebClientRendersItsFrame) {
  EXPECT_EQ(g_findings.status_state, "rendered");
  EXPECT_EQ(g_findings.status_text, "");  // the first render replaced the boot screen
  auto status = json::parse(g_findings.status_direct);
  ASSERT_TRUE(status) << g_findings.status_direct;
  EXPECT_EQ((*status)["product_name"], "Corvenly");
}

TEST_F(ShellE2E, ACommandLineDeepLinkReachesTheFirstPageExactly) {
  // The first page takes it once: from the queue when it starts listening
  // after the load (trimmed, as it takes queued links, and the queue
  // emptied), or from the load's event when it was listening already.
  auto links = json::parse(g_findings.deep_links_first_load);
  ASSERT_TRUE(links) << g_findings.deep_links_first_load;
  std::string trimmed(kDeepLink);
  trimmed.pop_back();  // the trailing line break
  ASSERT_FALSE(g_findings.verified_links.empty());
  const bool from_the_queue = g_findings.verified_links.front() == trimmed;
  EXPECT_EQ(*links, from_the_queue ? json::Json::array() : json::Json::array({std::string(kDeepLink)}));
  // The handed-over one was verified once too.
  EXPECT_EQ(g_findings.verified_links,
            (std::vector<std::string>{from_the_queue ? trimmed : std::string(kDeepLink), kSecondStartSerialised}));
}

TEST_F(ShellE2E, AnErrorComesBackAsABareString) {
  EXPECT_EQ(g_findings.error_reply, "string:Command desktop_does_not_exist not found");
}

// The shell reads only the call's name; the command's reader reads a lone
// surrogate as U+FFFD and judges nesting where it reads a value, so only the
// item nested too deep is left out. The shell refused the whole call before.
TEST_F(ShellE2E, ALoneSurrogateOrADeepItemFailsOnlyItselfThroughTheShellsReader) {
  EXPECT_EQ(g_findings.cut_page,
            "{\"report\":{\"upserted_count\":2,\"deleted_count\":0,\"committed_cursor\":null,"
            "\"requires_full_reconcile\":false,\"skipped_count\":1},\"title\":\"Cut \uFFFD\"}");
}

TEST_F(ShellE2E, DesktopGlobalsAfterEveryLoad) {
  EXPECT_EQ(g_findings.init_globals,
            R"({"isDesktop":true,"flags":["corvenly.flag.custom-topic-courses=on",)"
            R"("corvenly.flag.linked-sources-bible=on","corvenly.flag.linked-sources-highlights=on",)"
            R"("corvenly.flag.linked-sources-kindle-files=on","corvenly.flag.linked-sources-kindle-notebook=on",)"
            R"("corvenly.flag.linked-sources-readwise-highlights=on","corvenly.flag.linked-sources-zotero-annotations=on",)"
            R"("corvenly.flag.linked-sources=on"]})");
  EXPECT_EQ(g_findings.kept_members, R"({"apiOrigin":"https://host.example","isDesktop":true})");
  // An existing flag keeps its value; the queued link is not delivered again.
  EXPECT_EQ(g_findings.after_reload, R"({"isDesktop":true,"bible":"off","links":null})");
}

TEST_F(ShellE2E, AnInlineScriptWithoutTheNonceIsBlocked) {
  auto check = json::parse(g_findings.policy_check);
  ASSERT_TRUE(check) << g_findings.policy_check;
  EXPECT_FALSE((*check)["withoutNonce"].get<bool>());
  EXPECT_TRUE((*check)["withNonce"].get<bool>());
  EXPECT_GT((*check)["nonceLength"].get<int>(), 0);
  EXPECT_EQ((*check)["boot"], "light");  // the boot document's theme pre-paint ran
  // One script violation (reported as script-src-elem where the webview
  // knows that directive). Requests to the made-up origin an earlier step
  // gave the page are refused by connect-src and not counted here.
  ASSERT_EQ((*check)["violations"].size(), 1u) << g_findings.policy_check;
  EXPECT_TRUE((*check)["violations"][0].get<std::string>().starts_with("script-src"));
}

TEST_F(ShellE2E, AFrameOfAnotherOriginCannotCallCommands) {
  auto report = json::parse(g_findings.frame_report);
  ASSERT_TRUE(report) << g_findings.frame_report;
  EXPECT_EQ((*report)["ipcGlobal"], "undefined");
  EXPECT_EQ((*report)["messageHandlers"], "undefined");
  EXPECT_EQ((*report)["parentDocument"], "blocked");
  EXPECT_EQ((*report)["parentIpc"], "blocked");
  EXPECT_EQ(std::count(g_findings.commands_seen.begin(), g_findings.commands_seen.end(), "e2e_from_frame"), 0);
  // The top frame's own calls reached the handler.
  EXPECT_EQ(std::count(g_findings.commands_seen.begin(), g_findings.commands_seen.end(), "desktop_does_not_exist"), 1);
}

TEST_F(ShellE2E, TheMainFrameStaysOnTheAppOrigin) {
  EXPECT_TRUE(platform::is_app_origin_url(g_findings.after_navigation)) << g_findings.after_navigation;
}

TEST_F(ShellE2E, TheTopFrameNeverStaysWhereOnlyFramesMayGo) {
  const std::string app = std::string(platform::kAppOrigin) + "/";
  EXPECT_EQ(g_findings.main_frame_roads["the page to a blank document"], app + " undefined");
  EXPECT_EQ(g_findings.main_frame_roads["a sandboxed frame that may navigate the top"], app + " undefined");
  EXPECT_EQ(g_findings.main_frame_roads["the page to a frame source out of reach"], app + " kept");
  EXPECT_EQ(g_findings.unreachable_requests, 1);
  // The one that failed committed nothing: no error page of WebKit's.
  EXPECT_EQ(g_findings.off_app_commits,
            (std::vector<std::string>{"the page to a blank document: about:blank",
                                      "a sandboxed frame that may navigate the top: about:blank"}));
  // Frames still go there.
  EXPECT_EQ(g_findings.subframes, R"({"blank":"about:blank","inline":"inside"})");
}

TEST_F(ShellE2E, TheHotKeyOpensQuickCaptureOnce) {
  auto found = json::parse(g_findings.hotkey_events);
  ASSERT_TRUE(found) << g_findings.hotkey_events;
  EXPECT_EQ((*found)["events"], json::Json::array({"corvenly:quick-capture"}));
}

TEST_F(ShellE2E, ASecondStartHandsItsDeepLinkToTheRunningPage) {
  EXPECT_EQ(g_findings.second_start_status, 0);
  auto found = json::parse(g_findings.second_start_events);
  ASSERT_TRUE(found) << g_findings.second_start_events;
  EXPECT_EQ((*found)["events"], json::Json::array({std::string("corvenly:auth-callback ") + kSecondStartSerialised}));
  EXPECT_EQ((*found)["links"], json::Json::array({kSecondStartSerialised}));
}

TEST_F(ShellE2E, MenusAndStatusBarItemsReachTheirHandlers) {
  EXPECT_EQ(g_findings.menu_bar_labels, (std::vector<std::string>{"Corvenly", "Edit", "View", "Window"}));
  EXPECT_EQ(g_findings.app_submenu_labels,
            (std::vector<std::string>{"About Corvenly", "Check for updates\u2026", "---", "Quit Corvenly"}));
  EXPECT_EQ(g_findings.tray_labels, (std::vector<std::string>{"Quick capture", "Sync now", "Check for updates\u2026",
                                                              "Open Corvenly", "Quit Corvenly"}));
  EXPECT_TRUE(g_findings.tray_accelerator);  // the hot key was registered
  // The icon is named by its file's absolute path, no icon theme path.
  EXPECT_TRUE(fs::path(g_findings.tray_icon).is_absolute()) << g_findings.tray_icon;
  EXPECT_TRUE(g_findings.tray_icon.ends_with("-tray.png")) << g_findings.tray_icon;
  EXPECT_TRUE(g_findings.tray_icon_written) << g_findings.tray_icon;
  auto found = json::parse(g_findings.tray_events);
  ASSERT_TRUE(found) << g_findings.tray_events;
  EXPECT_EQ((*found)["events"], json::Json::array({"corvenly:sync-now", "corvenly:quick-capture"}));
  EXPECT_TRUE(g_findings.reopened);
  // Setup started the updater; both "Check for updates…" items check
  // interactively; "Quit Corvenly" ended the loop with 0 and one install.
  EXPECT_EQ(g_findings.update_calls, (std::vector<std::string>{"start", "check 1", "check 1", "install_on_exit"}));
  EXPECT_EQ(g_findings.exit_code, 0);
}

TEST_F(ShellE2E, APopupGetsNeitherTheCommandChannelNorTheAppOrigin) {
  EXPECT_EQ(g_findings.popup_blank, R"({"ipc":"undefined","desktop":"undefined","handler":"undefined"})");
  EXPECT_EQ(g_findings.popup_written,
            R"({"url":")" + std::string(platform::kAppOrigin) + R"(/","ipc":"undefined","opener":true})");
  EXPECT_EQ(g_findings.popups_open, 1u);
  EXPECT_EQ(g_findings.popup_uri, popup_page_server().origin() + "/media/page.html");
  EXPECT_EQ(g_findings.popup_page,
            R"({"ipc":"undefined","desktop":"undefined","handlers":"undefined","call":"failed"})");
  EXPECT_EQ(g_findings.popup_after_app_navigation, g_findings.popup_uri);
  EXPECT_EQ(g_findings.popups_after_app_open, 1u);  // window.open of the app origin opened nothing
  EXPECT_EQ(g_findings.popups_after_close, 0u);
}

TEST_F(ShellE2E, ADragPlaceMovesTheWindowAndAControlInsideItStaysAControl) {
  const auto [x0, y0] = g_findings.window_before;
  const auto [x1, y1] = g_findings.window_after_drag;
  EXPECT_EQ(x1 - x0, 150) << x0 << "," << y0 << " -> " << x1 << "," << y1;
  EXPECT_EQ(y1 - y0, 80);
  EXPECT_EQ(g_findings.window_after_click, g_findings.window_after_drag);
  EXPECT_EQ(g_findings.drag_clicks, "1");
}

// Without the page bridge beside it the program could call no command: it
// ends at once, naming what is missing, instead of showing a window.
TEST_F(ShellE2E, AStartWithoutThePageBridgeEndsNamingIt) {
  const fs::path lone = fs::path(CORVENLY_BINARY_DIR) / "tests" / "without-page-bridge";
  fs::remove_all(lone);
  fs::create_directories(lone);
  std::error_code linked;
  fs::create_hard_link(fs::path(CORVENLY_BINARY_DIR) / "corvenly-desktop", lone / "corvenly-desktop", linked);
  if (linked) fs::copy_file(fs::path(CORVENLY_BINARY_DIR) / "corvenly-desktop", lone / "corvenly-desktop");
  process::Spec spec;
  spec.program = (lone / "corvenly-desktop").string();
  const auto out = process::SystemRunner::instance().run(spec);
  // The program names the folder it found itself in, links resolved (the
  // checkout may be reached through one).
  const fs::path where = fs::canonical(lone);
  fs::remove_all(lone);
  ASSERT_TRUE(out) << out.error();
  EXPECT_FALSE(out->success());
  const fs::path module = where / CORVENLY_PAGE_BRIDGE_FOLDER / CORVENLY_PAGE_BRIDGE_FILE;
  const std::string reason =
      "error while building Corvenly desktop application: the page bridge is missing: " + module.string() + "\n";
  EXPECT_NE(out->stderr_text.find(reason), std::string::npos) << out->stderr_text;
}

// The bridge's file is there, but the page does not have the bridge once:
// a file WebKit cannot load, WebKit told to look elsewhere, a second module
// beside it (which would run every call twice). Each start ends with the
// reason on standard error; where the window opened, the person is told
// first, in an alert.
TEST_F(ShellE2E, AStartWhosePageDoesNotHaveTheBridgeOnceEndsSayingSo) {
  const fs::path built = fs::path(CORVENLY_BINARY_DIR) / CORVENLY_PAGE_BRIDGE_FOLDER / CORVENLY_PAGE_BRIDGE_FILE;
  const std::string module_bytes = testing::read_file(built);
  ASSERT_FALSE(module_bytes.empty());
  const fs::path lone = fs::path(CORVENLY_BINARY_DIR) / "tests" / "page-bridge-once";
  const fs::path folder = lone / CORVENLY_PAGE_BRIDGE_FOLDER;
  const fs::path module = folder / CORVENLY_PAGE_BRIDGE_FILE;
  const fs::path other = folder / "old-copy.so";
  // What the program names: the folder it found itself in, links resolved.
  const fs::path named = fs::canonical(CORVENLY_BINARY_DIR) / "tests" / "page-bridge-once" / CORVENLY_PAGE_BRIDGE_FOLDER;
  struct Case {
    const char* name;
    std::string module;       // the bridge's file
    bool beside;              // a second module in the folder
    bool bundle_elsewhere;    // WEBKIT_INJECTED_BUNDLE_PATH names a folder without it
    bool alert;
    std::string reason;       // after "error while building Corvenly desktop application: "
  };
  const std::string not_loaded =
      "the page bridge did not load in the window's page: " + (named / CORVENLY_PAGE_BRIDGE_FILE).string();
  const Case cases[] = {
      {"an empty file", "", false, false, true, not_loaded},
      {"a file cut inside its header", module_bytes.substr(0, 32), false, false, true, not_loaded},
      {"WebKit's own bundle looked for in another folder", module_bytes, false, true, true, not_loaded},
      {"a second module beside it", module_bytes, true, false, false,
       "the page bridge's folder holds another module: " + (named / "old-copy.so").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lone);
    fs::create_directories(folder);
    std::error_code linked;
    fs::create_hard_link(fs::path(CORVENLY_BINARY_DIR) / "corvenly-desktop", lone / "corvenly-desktop", linked);
    if (linked) fs::copy_file(fs::path(CORVENLY_BINARY_DIR) / "corvenly-desktop", lone / "corvenly-desktop");
    testing::write_file(module, c.module);
    if (c.beside) testing::write_file(other, module_bytes);
    fs::create_directories(lone / "elsewhere");

    process::Spec spec;
    spec.program = "/usr/bin/timeout";
    spec.args = {"60", "/usr/bin/env"};
    if (c.bundle_elsewhere) spec.args.push_back("WEBKIT_INJECTED_BUNDLE_PATH=" + (lone / "elsewhere").string());
    spec.args.push_back((lone / "corvenly-desktop").string());
    // The person: answers the alert when one shows.
    std::atomic<bool> ended = false;
    std::atomic<bool> alerted = false;
    std::thread person([&] {
      const auto run = [](std::vector<std::string> args) {
        process::Spec tool{"/usr/bin/xdotool", std::move(args)};
        auto out = process::SystemRunner::instance().run(tool);
        return out ? out->stdout_text : std::string();
      };
      while (!ended) {
        std::string alert = run({"search", "--onlyvisible", "--name", "^" + std::string(platform::gtk::kBridgeFailedTitle) + "$"});
        if (!alert.empty()) {
          alerted = true;
          alert = alert.substr(0, alert.find('\n'));
          run({"windowfocus", "--sync", alert});
          run({"key", "--clearmodifiers", "Return"});
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto out = process::SystemRunner::instance().run(spec);
    ended = true;
    person.join();
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->exited);
    EXPECT_EQ(out->exit_code, 101) << out->stderr_text;
    EXPECT_EQ(alerted.load(), c.alert);
    const std::string reason = "error while building Corvenly desktop application: " + c.reason + "\n";
    EXPECT_NE(out->stderr_text.find(reason), std::string::npos) << out->stderr_text;
  }
  fs::remove_all(lone);
}

TEST_F(ShellE2E, AScreenshotOfTheWindowIsKept) {
  EXPECT_TRUE(fs::exists(g_findings.screenshot)) << g_findings.screenshot;
  EXPECT_TRUE(g_findings.screenshot_varied);
}

}  // namespace
}  // namespace corvenly
