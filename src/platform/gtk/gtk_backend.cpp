#include "platform/gtk/gtk_backend.hpp"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "common/json_record.hpp"
#include "common/phase_log.hpp"
#include "platform/app_origin.hpp"
#include "platform/command_message.hpp"
#include "platform/navigation_policy.hpp"
#include "platform/popup_policy.hpp"
#include "platform/gtk/gtk_integration.hpp"
#include "platform/gtk/page_keeper.hpp"
#include "platform/gtk/web_process/page_bridge.hpp"

namespace corvenly::platform::gtk {
namespace {

// The longest call head a message may carry ("<token>:<id>").
constexpr std::size_t kMaxCallHead = 128;

class GtkApp;

// Main-thread tasks: one idle source each, so they also run inside a modal
// alert's loop. When the event loop ends the queue closes: later posts fail
// and the sources still pending are removed, which destroys their tasks
// unrun, so nobody waits for an answer that cannot come.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  Result<void> post(std::function<void()> task) {
    struct Pending {
      std::shared_ptr<MainQueue> queue;
      std::function<void()> task;
      guint id = 0;
    };
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(kLoopEnded));
    auto* pending = new Pending{shared_from_this(), std::move(task)};
    // The source cannot run before its id is stored: dispatch takes the lock.
    pending->id = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          {
            std::lock_guard inner(p->queue->mutex_);
            p->queue->pending_.erase(p->id);
          }
          p->task();
          return G_SOURCE_REMOVE;
        },
        pending, [](gpointer data) { delete static_cast<Pending*>(data); });
    pending_.insert(pending->id);
    return ok();
  }

  // Main thread.
  void close() {
    std::set<guint> pending;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      pending.swap(pending_);
    }
    for (guint id : pending) g_source_remove(id);
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::set<guint> pending_;
};

// A string variant over the text's own bytes, not a copy: answers run to
// megabytes. Checked when read, so text that is not UTF-8 arrives empty: the
// relay drops such an answer, and an empty script runs nothing.
GVariant* text_variant(std::string text) {
  auto* owned = new std::string(std::move(text));
  return g_variant_new_from_data(G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, FALSE,
                                 [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
}

// Main thread. To the page bridge of the view's web process.
void send_to_page(WebKitWebView* view, const char* name, std::string text) {
  webkit_web_view_send_message_to_page(view, webkit_user_message_new(name, text_variant(std::move(text))), nullptr,
                                       nullptr, nullptr);
}

class GtkWebviewImpl final : public Webview {
 public:
  GtkWebviewImpl(std::string label, WebKitWebView* view) : label_(std::move(label)), view_(view) {}
  std::string label() const override { return label_; }
  std::string url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  // Through the page bridge: WebKit's own script calls would act as a
  // person's click. Held while the page is down.
  Result<void> evaluate_script(std::string_view script) override {
    if (keeper_ != nullptr) {
      keeper_->run_script(std::string(script));
    } else {
      send_to_page(view_, kRunMessage, std::string(script));
    }
    return ok();
  }
  WebKitWebView* view() const { return view_; }
  void set_keeper(PageKeeper* keeper) { keeper_ = keeper; }

 private:
  std::string label_;
  WebKitWebView* view_;
  PageKeeper* keeper_ = nullptr;
};

class GtkWindowImpl final : public Window {
 public:
  // `user_time`: the time of the user action being handled, for present.
  GtkWindowImpl(std::string label, GtkWindow* window, GtkBox* box, WebKitWebView* view,
                std::function<guint32()> user_time)
      : label_(label), window_(window), box_(box), webview_(std::move(label), view), user_time_(std::move(user_time)) {}
  std::string label() const override { return label_; }
  Result<void> unminimize() override {
    gtk_window_deiconify(window_);
    return ok();
  }
  Result<void> show() override {
    gtk_widget_show(GTK_WIDGET(window_));
    return ok();
  }
  Result<void> set_focus() override {
    gtk_window_present_with_time(window_, user_time_ ? user_time_() : GDK_CURRENT_TIME);
    return ok();
  }
  Result<void> set_icon(const Icon& icon) override;
  Webview& webview() override { return webview_; }
  GtkWindow* native() const { return window_; }
  GtkWebviewImpl& gtk_webview() { return webview_; }
  // Puts `bar` above the page in place of the previous menu bar.
  void set_menu_bar(GtkWidget* bar, GtkAccelGroup* group) {
    if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
    if (accel_group_ != nullptr) {
      gtk_window_remove_accel_group(window_, accel_group_);
      g_object_unref(accel_group_);
    }
    menu_bar_ = bar;
    accel_group_ = group;
    gtk_window_add_accel_group(window_, group);
    gtk_box_pack_start(box_, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }
  GtkWidget* menu_bar() const { return menu_bar_; }
  void adopt_keeper(std::unique_ptr<PageKeeper> keeper) {
    keeper_ = std::move(keeper);
    webview_.set_keeper(keeper_.get());
  }
  PageKeeper& keeper() { return *keeper_; }
  // Whether the pointer is over a window-drag place of the page, as the
  // page last said.
  bool over_drag_region = false;
  ~GtkWindowImpl() override {
    if (accel_group_ != nullptr) g_object_unref(accel_group_);
  }

 private:
  std::string label_;
  GtkWindow* window_;
  GtkBox* box_;
  GtkWebviewImpl webview_;
  std::function<guint32()> user_time_;
  GtkWidget* menu_bar_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  std::unique_ptr<PageKeeper> keeper_;
};

Result<void> GtkWindowImpl::set_icon(const Icon& icon) {
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return fail("invalid icon");
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  g_bytes_unref(bytes);
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
  return ok();
}

// One pending command answer. Whatever thread answers, it is sent on the
// main thread to the view the call came from (dropped if that view is gone),
// as "<call head>\n<envelope>" through the page bridge, whose relay hands it
// to the page only when the head carries its document's token. No script
// value of any process is kept for it.
class GtkReplySink final : public ReplySink {
 public:
  GtkReplySink(WebKitWebView* view, std::string call) : answer_(std::make_unique<Answer>(view, std::move(call))) {}
  void deliver(CommandReply reply) override {
    if (!answer_) return;
    std::string& text = answer_->text;
    text += '\n';
    if (reply) {
      text += "{\"ok\":true,\"value\":";
      text += reply->empty() ? std::string_view("null") : std::string_view(*reply);
      text += '}';
    } else {
      text += "{\"ok\":false,\"error\":" + json::dump(json::Json(reply.error())) + "}";
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, &Answer::send, answer_.release(),
                    [](gpointer data) { delete static_cast<Answer*>(data); });
  }

 private:
  struct Answer {
    Answer(WebKitWebView* view, std::string head) : text(std::move(head)) { g_weak_ref_init(&this->view, view); }
    // A weak reference may be dropped on any thread.
    ~Answer() { g_weak_ref_clear(&view); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;

    // Main thread.
    static gboolean send(gpointer data) {
      auto* answer = static_cast<Answer*>(data);
      auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&answer->view));
      if (view == nullptr) return G_SOURCE_REMOVE;
      send_to_page(view, kAnswerMessage, std::move(answer->text));
      g_object_unref(view);
      return G_SOURCE_REMOVE;
    }

    GWeakRef view;
    std::string text;  // the call head, then the envelope
  };

  std::unique_ptr<Answer> answer_;
};

// The folder of the page bridge, the web-process extension that carries
// commands and answers: beside the executable, never one from elsewhere.
// Without it the page could call no command, so no window is made. WebKit
// loads every module of the folder: a second one (a stale renamed copy)
// would run every call twice, so the folder holds the bridge alone. Whether
// the bridge really loaded is known only once the page has it (PageKeeper).
Result<std::filesystem::path> page_bridge_module() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail("cannot find the program's own folder: " + error.message());
  const std::filesystem::path folder = executable.parent_path() / CORVENLY_PAGE_BRIDGE_FOLDER;
  const std::filesystem::path module = folder / CORVENLY_PAGE_BRIDGE_FILE;
  if (!std::filesystem::is_regular_file(module, error)) return fail("the page bridge is missing: " + module.string());
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& entry = it->path();
    if (entry.filename() != CORVENLY_PAGE_BRIDGE_FILE && entry.filename().string().ends_with(".so")) {
      return fail("the page bridge's folder holds another module: " + entry.string());
    }
  }
  if (error) return fail("cannot read the page bridge's folder: " + folder.string() + ": " + error.message());
  return module;
}

std::string path_of_uri(std::string_view uri) {
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "";
  auto rest = uri.substr(scheme_end + 3);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "";
  rest = rest.substr(slash);
  const auto end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

class GtkApp;

}  // namespace

struct QuitSignals {
  GtkApp* running = nullptr;  // the app whose loop runs or is about to
  bool requested = false;     // a signal came before any app ran
  std::vector<guint> sources;
};

namespace {

class GtkApp final : public App {
 public:
  GtkApp(Builder builder, AppConfig config, std::vector<std::string> argv, QuitSignals* quit_signals,
         PageRestartBounds restarts)
      : builder_(std::move(builder)),
        config_(std::move(config)),
        argv_(std::move(argv)),
        restarts_(restarts),
        main_thread_(std::this_thread::get_id()),
        quit_signals_(quit_signals) {}
  // The windows go with the app: left behind, their signals would reach
  // hooks whose owners are gone.
  ~GtkApp() override {
    stop_taking_quit_signals();
    main_queue_->close();
    exiting_ = true;
    auto popups = std::move(popups_);
    popups_.clear();
    for (GtkWidget* popup : popups) gtk_widget_destroy(popup);
    auto windows = std::move(windows_);
    windows_.clear();
    for (auto& [label, window] : windows) gtk_widget_destroy(GTK_WIDGET(window->native()));
  }

  Result<void> create();

  StateRegistry& state() override { return builder_.state(); }
  Window* window(std::string_view label) override {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  Result<void> run_on_main(std::function<void()> task) override { return main_queue_->post(std::move(task)); }
  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  bool window_focused(std::string_view label) const override {
    std::lock_guard lock(focus_mutex_);
    return focused_.contains(std::string(label));
  }
  void activate() override {
    for (auto& [label, window] : windows_) gtk_window_present(window->native());
  }
  int run_alert(const AlertSpec& alert) override;

  Result<Menu> standard_menu() override { return standard_app_menu(config_.product_name); }
  Result<void> set_app_menu(Menu menu) override;
  void add_menu_listener(MenuEventListener listener) override { menu_listeners_.push_back(std::move(listener)); }
  Result<void> build_tray(TrayIcon tray) override;
  Result<void> add_global_shortcuts(ShortcutHandler handler) override;
  Result<void> register_global_shortcut(const Hotkey& hotkey) override;
  void open_urls(std::vector<std::string> urls) override {
    if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::OpenedUrls, 0, std::move(urls)});
  }
  GtkMenu* tray_menu() const { return tray_ ? tray_->menu() : nullptr; }
  std::string tray_icon() const { return tray_ ? tray_->icon() : std::string(); }
  void exit(int code) override {
    exit_code_ = code;
    exiting_ = true;
    // An open alert runs a loop of its own inside the event loop, which
    // would hold the quit until it is answered: end it as dismissed.
    const auto open = open_alerts_;
    for (GtkDialog* alert : open) gtk_dialog_response(alert, GTK_RESPONSE_DELETE_EVENT);
    if (loop_running_) gtk_main_quit();
  }
  void restart() override {
    restart_ = true;
    exit(0);
  }
  const std::optional<Icon>& default_window_icon() const override { return config_.default_window_icon; }

  Result<int> run(RunEventHandler handler) override;
  void choose_folder(std::string_view message, FolderChosen done) override;
  void clear_website_data(WebsiteDataCleared done) override;
  // Runs the main loop until no clear is running, at most kWebsiteDataWait;
  // true when none is.
  bool wait_for_website_data_clears();

  WebKitWebContext* context() const { return context_; }
  GtkWindowImpl* gtk_window(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  std::vector<WebKitWebView*> popup_views() const {
    std::vector<WebKitWebView*> out;
    for (GtkWidget* popup : popups_) out.push_back(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(popup))));
    return out;
  }

 private:
  Result<void> create_window(const WindowConfig& window);
  std::unique_ptr<PageKeeper> make_page_keeper(WebKitWebView* view, const WindowConfig& window);
  void page_bridge_failed(std::size_t copies);
  GtkWidget* open_popup(WebKitWebView* opener, WebKitNavigationAction* action);
  static void serve_request(WebKitURISchemeRequest* request, gpointer self);
  void on_command(GtkWindowImpl& window, std::string_view message_text);
  void on_window_destroyed(const std::string& label);
  void dispatch_menu_event(const std::string& id);
  void run_native_action(const std::string& label, NativeAction action);
  void take_quit_signals();
  void stop_taking_quit_signals();
  void set_focused(const std::string& label, bool focused) {
    std::lock_guard lock(focus_mutex_);
    if (focused) {
      focused_.insert(label);
    } else {
      focused_.erase(label);
    }
  }

  struct Signals {
    GtkApp* app;
    std::string label;
  };

  Builder builder_;
  AppConfig config_;
  std::vector<std::string> argv_;
  PageRestartBounds restarts_;
  std::filesystem::path bridge_module_;
  // Set when the start cannot go on (the page bridge is not in the page):
  // the run ends with it.
  std::optional<std::string> start_failure_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkWindowImpl>> windows_;
  // Windows a page opened (window.open); they never keep the app running.
  std::set<GtkWidget*> popups_;
  // Where the page's frames may go besides the app origin.
  std::vector<std::string> frame_sources_;
  std::vector<MenuEventListener> menu_listeners_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<Hotkeys> hotkeys_;
  std::vector<std::unique_ptr<Signals>> signals_;
  RunEventHandler run_handler_;
  int exit_code_ = 0;
  bool exiting_ = false;
  bool loop_running_ = false;
  // Clears of the webviews' data under way; shared with their callbacks,
  // which may come after the app.
  std::shared_ptr<int> clears_running_ = std::make_shared<int>(0);
  bool restart_ = false;
  std::thread::id main_thread_;
  std::shared_ptr<MainQueue> main_queue_ = std::make_shared<MainQueue>();
  mutable std::mutex focus_mutex_;
  std::set<std::string, std::less<>> focused_;
  std::vector<GtkDialog*> open_alerts_;  // innermost last
  QuitSignals* quit_signals_;
};

int GtkApp::run_alert(const AlertSpec& alert) {
  // Quitting: an alert still to come counts as dismissed, unseen.
  if (exiting_) return kAlertSecondButton;
  GtkWindow* parent = nullptr;
  if (auto it = windows_.find("main"); it != windows_.end()) parent = it->second->native();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             alert.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", alert.body.c_str());
  // The title also names the dialog's window, so it can be found on screen.
  gtk_window_set_title(GTK_WINDOW(dialog), alert.title.c_str());
  // The second button sits left of the first, as in GTK's own dialogs.
  if (alert.secondary) gtk_dialog_add_button(GTK_DIALOG(dialog), alert.secondary->c_str(), kAlertSecondButton);
  gtk_dialog_add_button(GTK_DIALOG(dialog), alert.primary.c_str(), kAlertFirstButton);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kAlertFirstButton);
  // Return answers the first button, Escape or closing the second.
  if (GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), kAlertFirstButton)) {
    gtk_widget_grab_focus(first);
  }
  open_alerts_.push_back(GTK_DIALOG(dialog));
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(open_alerts_, GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == kAlertFirstButton && !exiting_ ? kAlertFirstButton : kAlertSecondButton;
}

void GtkApp::serve_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (phase_log::enabled()) phase_log::mark("serve:" + path_of_uri(uri ? uri : ""));
  Result<SchemeResponse> served = app->config_.assets
                                      ? app->config_.assets->serve(path_of_uri(uri ? uri : ""))
                                      : Result<SchemeResponse>(fail("no asset source"));
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, served.error().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served->status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : served->headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkApp::on_command(GtkWindowImpl& window, std::string_view message_text) {
  // The head names the call for its answer; a message without one cannot
  // be answered and only the relay sends messages, so it is dropped.
  const auto cut = message_text.find('\n');
  if (cut == 0 || cut == std::string_view::npos || cut > kMaxCallHead) return;
  Responder responder(
      std::make_shared<GtkReplySink>(window.gtk_webview().view(), std::string(message_text.substr(0, cut))));
  // The relay only runs in the app origin's top frame; check the document
  // as well, so a page that got in by some other road still cannot call.
  if (!is_app_origin_url(window.webview().url())) {
    responder.reply(fail("commands are accepted only from the application's own page"));
    return;
  }
  // Only the name is read on this thread; the command reads its arguments
  // on its worker.
  auto message = read_command_message(message_text.substr(cut + 1));
  if (!message) {
    responder.reply(fail(std::move(message).error()));
    return;
  }
  Invocation invocation{std::move(message->name), std::string(message->args), this, window.label(),
                        std::move(responder)};
  if (!builder_.hooks().command || !builder_.hooks().command(invocation)) {
    invocation.responder.reply(fail(command_not_found(invocation.name)));
  }
}

void GtkApp::on_window_destroyed(const std::string& label) {
  set_focused(label, false);
  windows_.erase(label);
  if (windows_.empty() && !exiting_) exit(0);
}

Result<void> GtkApp::create() {
  bridge_module_ = CORVENLY_TRY(page_bridge_module());
  const std::string bridge = bridge_module_.parent_path().string();
  const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + config_.identifier + "/webview";
  const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + config_.identifier + "/webview";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_web_extensions_directory(context_, bridge.c_str());
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &GtkApp::serve_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  frame_sources_ = frame_sources(config_.content_security_policy);
  for (const auto& window : config_.windows) CORVENLY_TRY_VOID(create_window(window));
  if (const auto& first = builder_.hooks().website_data_cleared_first) {
    // The webviews exist (the data store with them) and have loaded
    // nothing yet, so no page ever sees what is cleared.
    auto outcome = std::make_shared<Result<void>>(fail("the webview's data was not cleared in time"));
    clear_website_data([outcome](Result<void> cleared) { *outcome = std::move(cleared); });
    (void)wait_for_website_data_clears();
    first(*outcome);
  }
  for (const auto& window : config_.windows) gtk_window(window.label)->keeper().load();
  phase_log::mark("load-requested");
  return ok();
}

Result<void> GtkApp::create_window(const WindowConfig& config) {
  // Empty: what the shell puts in the page comes from the page bridge, so
  // nothing of it reaches a popup, which runs the opener's user scripts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, config.javascript_enabled);
  webkit_settings_set_enable_developer_extras(settings, config.devtools.value_or(false));
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A document kept for going back would come back with calls whose
  // answers went to the document shown meanwhile (and without the page
  // bridge's word that it is there): going back loads anew.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  auto* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  GdkGeometry geometry{};
  int hints = 0;
  if (config.min_width || config.min_height) {
    geometry.min_width = config.min_width.value_or(0);
    geometry.min_height = config.min_height.value_or(0);
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    geometry.max_width = config.max_width.value_or(G_MAXINT16);
    geometry.max_height = config.max_height.value_or(G_MAXINT16);
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_deletable(window, config.closable);
  gtk_window_set_keep_above(window, config.always_on_top);
  gtk_window_set_accept_focus(window, TRUE);
  gtk_window_set_focus_on_map(window, config.focused);
  // The application menu bar goes above the page.
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_widget_show(box);

  auto impl = std::make_unique<GtkWindowImpl>(config.label, window, GTK_BOX(box), view, [this] {
    return hotkeys_ ? hotkeys_->event_time() : static_cast<guint32>(GDK_CURRENT_TIME);
  });
  auto* signals = signals_.emplace_back(std::make_unique<Signals>(Signals{this, config.label})).get();
  impl->adopt_keeper(make_page_keeper(view, config));
  gtk_box_pack_end(GTK_BOX(box), impl->keeper().widget(), TRUE, TRUE, 0);

  // Commands, from the page bridge's relay in this view's top frame.
  auto on_user_message = +[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
    if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    auto* s = static_cast<Signals*>(data);
    auto* w = s->app->gtk_window(s->label);
    if (w != nullptr && parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
      gsize size = 0;
      const char* text = g_variant_get_string(parameters, &size);
      s->app->on_command(*w, std::string_view(text, size));
    }
    return TRUE;
  };
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), signals);
  // Window drag: the page's tracker says when the pointer is over a drag
  // place; a primary press there starts a move of the window from that
  // press. Its messages come from this view's own page: a popup's page
  // cannot send them here.
  auto on_drag_message = +[](WebKitWebView*, WebKitUserMessage* message, gpointer data) -> gboolean {
    if (g_strcmp0(webkit_user_message_get_name(message), kDragMessage) != 0) return FALSE;
    auto* s = static_cast<Signals*>(data);
    auto* w = s->app->gtk_window(s->label);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (w == nullptr || !is_app_origin_url(w->webview().url())) return TRUE;
    w->over_drag_region = parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING) &&
                          g_strcmp0(g_variant_get_string(parameters, nullptr), "1") == 0;
    return TRUE;
  };
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_drag_message), signals);
  auto on_press = +[](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
    auto* s = static_cast<Signals*>(data);
    auto* w = s->app->gtk_window(s->label);
    if (w == nullptr || !w->over_drag_region || event->type != GDK_BUTTON_PRESS ||
        event->button != GDK_BUTTON_PRIMARY) {
      return FALSE;
    }
    gtk_window_begin_move_drag(w->native(), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
  };
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), signals);
  // A pointer that left the page may come back anywhere: no drag place
  // until the page says so again.
  auto on_leave = +[](GtkWidget*, GdkEventCrossing*, gpointer data) -> gboolean {
    auto* s = static_cast<Signals*>(data);
    if (auto* w = s->app->gtk_window(s->label)) w->over_drag_region = false;
    return FALSE;
  };
  g_signal_connect(view, "leave-notify-event", G_CALLBACK(on_leave), signals);
  auto on_create = +[](WebKitWebView* opener, WebKitNavigationAction* action, gpointer data) -> GtkWidget* {
    return static_cast<Signals*>(data)->app->open_popup(opener, action);
  };
  g_signal_connect(view, "create", G_CALLBACK(on_create), signals);
  auto on_load_changed = +[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* s = static_cast<Signals*>(data);
                     auto* w = s->app->gtk_window(s->label);
                     if (event == WEBKIT_LOAD_COMMITTED && w != nullptr) w->over_drag_region = false;
                   };
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(on_load_changed),
                   signals);
  auto on_decide_policy = +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     // Refused before the request is made: a query or a
                     // form's body never reaches another site.
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
                       if (!app_view_may_navigate(uri ? uri : "", static_cast<Signals*>(data)->app->frame_sources_)) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
                       auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
                       if (webkit_response_policy_decision_is_main_frame_main_resource(response)) {
                         const char* uri =
                             webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
                         if (!is_app_origin_url(uri ? uri : "")) {
                           webkit_policy_decision_ignore(decision);
                           return TRUE;
                         }
                       }
                     }
                     return FALSE;
                   };
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(on_decide_policy),
                   signals);
  auto on_active_changed = +[](GObject* object, GParamSpec*, gpointer data) {
                     auto* s = static_cast<Signals*>(data);
                     auto* w = s->app->gtk_window(s->label);
                     const bool active = gtk_window_is_active(GTK_WINDOW(object)) != 0;
                     if (w != nullptr) s->app->set_focused(s->label, active);
                     auto& hook = s->app->builder_.hooks().window_event;
                     if (w == nullptr || !hook) return;
                     hook(*s->app, *w, WindowEvent{WindowEventKind::Focused, active});
                   };
  g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed),
                   signals);
  auto on_delete = +[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* s = static_cast<Signals*>(data);
                     auto* w = s->app->gtk_window(s->label);
                     auto& hook = s->app->builder_.hooks().window_event;
                     if (w != nullptr && hook) hook(*s->app, *w, WindowEvent{WindowEventKind::CloseRequested});
                     return FALSE;
                   };
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete),
                   signals);
  auto on_destroy = +[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Signals*>(data);
                     auto* w = s->app->gtk_window(s->label);
                     auto& hook = s->app->builder_.hooks().window_event;
                     if (w != nullptr && hook) hook(*s->app, *w, WindowEvent{WindowEventKind::Destroyed});
                     s->app->on_window_destroyed(s->label);
                   };
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy),
                   signals);

  windows_.emplace(config.label, std::move(impl));
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) gtk_widget_show(widget);
  if (config.maximized) gtk_window_maximize(window);
  if (config.fullscreen) gtk_window_fullscreen(window);
  return ok();
}

// The app's page in `view`, from the app origin's entry document; the
// page-load hook runs when a document of it has loaded.
std::unique_ptr<PageKeeper> GtkApp::make_page_keeper(WebKitWebView* view, const WindowConfig& config) {
  const std::string entry = config.entry == "index.html" ? std::string() : config.entry;
  PageKeeper::Hooks hooks;
  hooks.send_script = [view](const std::string& script) { send_to_page(view, kRunMessage, script); };
  hooks.loaded = [this, label = config.label](const std::string& uri) {
    auto* w = gtk_window(label);
    auto& hook = builder_.hooks().page_load;
    if (w != nullptr && hook) hook(*this, w->webview(), PageLoad{PageLoadPhase::Finished, uri});
  };
  hooks.bridge_failed = [this](std::size_t copies) { page_bridge_failed(copies); };
  hooks.quitting = [this] { return exiting_; };
  return std::make_unique<PageKeeper>(view, std::string(kAppOrigin) + "/" + entry, restarts_, std::move(hooks));
}

// Without the page bridge in the page, once, no call of the page reaches the
// program (or each reaches it twice): the person is told, and the start
// ends as it does without the bridge's file.
void GtkApp::page_bridge_failed(std::size_t copies) {
  if (start_failure_) return;
  start_failure_ = "error while building Corvenly desktop application: " +
                   (copies == 0 ? "the page bridge did not load in the window's page: " + bridge_module_.string()
                                : "the page bridge loaded " + std::to_string(copies) +
                                      " times in the window's page: " + bridge_module_.parent_path().string());
  (void)run_on_main([this] {
    (void)run_alert(AlertSpec{std::string(kBridgeFailedTitle), std::string(kBridgeFailedText), "Quit", std::nullopt});
    exit(101);
  });
}

// A page's window.open: a plain view of its own in the opener's web
// process. WebKit runs the opener's user scripts in it whatever its own
// user content manager holds, so the app window keeps none: the command
// channel, the IPC global and the drag tracker come from the page bridge,
// into the app's own documents only, and the page-load hook runs for the
// app window alone. A policy keeps it off the app origin and the
// framework's other schemes; it opens no windows itself, and it closes when
// its web process ends (WebKit would leave it blank).
GtkWidget* GtkApp::open_popup(WebKitWebView* opener, WebKitNavigationAction* action) {
  const char* requested = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string first = requested == nullptr || *requested == '\0' ? "about:blank" : requested;
  if (!popup_may_load(first)) return nullptr;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", opener, "user-content-manager",
                                            content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);

  auto on_policy = +[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) -> gboolean {
    const char* uri = nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* navigation = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
    } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      uri = webkit_uri_request_get_uri(
          webkit_response_policy_decision_get_request(WEBKIT_RESPONSE_POLICY_DECISION(decision)));
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !popup_may_load(uri ? uri : "")) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  };
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_policy), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), config_.product_name.c_str());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  popups_.insert(window);
  auto on_ready = +[](WebKitWebView* v, gpointer data) {
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(webkit_web_view_get_window_properties(v), &geometry);
    auto* w = GTK_WINDOW(data);
    gtk_window_set_default_size(w, geometry.width > 0 ? geometry.width : 1000,
                                geometry.height > 0 ? geometry.height : 760);
    gtk_widget_show_all(GTK_WIDGET(w));
  };
  g_signal_connect(view, "ready-to-show", G_CALLBACK(on_ready), window);
  auto on_title = +[](GObject* object, GParamSpec*, gpointer data) {
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    if (title != nullptr && *title != '\0') gtk_window_set_title(GTK_WINDOW(data), title);
  };
  g_signal_connect(view, "notify::title", G_CALLBACK(on_title), window);
  auto on_close = +[](WebKitWebView*, gpointer data) { gtk_widget_destroy(GTK_WIDGET(data)); };
  g_signal_connect(view, "close", G_CALLBACK(on_close), window);
  // Not inside the signal: WebKit goes on using the view after it.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason,
                                                                   gpointer data) {
                     g_idle_add_full(
                         G_PRIORITY_DEFAULT,
                         +[](gpointer popup) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(popup));
                           return G_SOURCE_REMOVE;
                         },
                         g_object_ref(data), g_object_unref);
                   }),
                   window);
  auto on_destroy = +[](GtkWidget* widget, gpointer data) { static_cast<GtkApp*>(data)->popups_.erase(widget); };
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  return GTK_WIDGET(view);
}

void GtkApp::clear_website_data(WebsiteDataCleared done) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context_);
  struct Pending {
    WebsiteDataCleared done;
    std::shared_ptr<int> running;
  };
  ++*clears_running_;
  auto* pending = new Pending{std::move(done), clears_running_};
  webkit_website_data_manager_clear(
      manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        --*pending->running;
        GError* error = nullptr;
        if (webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
          pending->done(ok());
          return;
        }
        std::string text = error != nullptr ? error->message : "the webview's data could not be cleared";
        g_clear_error(&error);
        pending->done(fail(std::move(text)));
      },
      pending);
}

bool GtkApp::wait_for_website_data_clears() {
  if (*clears_running_ == 0) return true;
  bool timed_out = false;
  const guint timer = g_timeout_add_seconds(
      static_cast<guint>(kWebsiteDataWait.count()),
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timed_out);
  while (*clears_running_ > 0 && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(timer);
  return *clears_running_ == 0;
}

void GtkApp::choose_folder(std::string_view message, FolderChosen done) {
  auto* main = gtk_window("main");
  const std::string title(message);
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      title.c_str(), main ? main->native() : nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Choose Folder", nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
  auto on_response = +[](GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* callback = static_cast<FolderChosen*>(data);
    std::optional<std::string> path;
    if (response == GTK_RESPONSE_ACCEPT) {
      // Null for a folder that is not a local path.
      if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
        path = name;
        g_free(name);
      }
    }
    if (*callback) (*callback)(std::move(path));
    delete callback;
    g_object_unref(dialog);
  };
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new FolderChosen(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkApp::dispatch_menu_event(const std::string& id) {
  const MenuEvent event{id};
  const auto listeners = menu_listeners_;  // a listener may add another
  for (const auto& listener : listeners) {
    if (listener) listener(*this, event);
  }
}

void GtkApp::run_native_action(const std::string& label, NativeAction action) {
  auto* window = gtk_window(label);
  if (window == nullptr) return;
  GtkWindow* native = window->native();
  WebKitWebView* view = window->gtk_webview().view();
  auto edit = [view](const char* command) { webkit_web_view_execute_editing_command(view, command); };
  switch (action) {
    case NativeAction::About:
      gtk_show_about_dialog(native, "program-name", config_.product_name.c_str(), "version", config_.version.c_str(),
                            "title", ("About " + config_.product_name).c_str(), nullptr);
      break;
    case NativeAction::Quit: exit(0); break;
    case NativeAction::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case NativeAction::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case NativeAction::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case NativeAction::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case NativeAction::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case NativeAction::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case NativeAction::ToggleFullScreen: {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native));
      if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(native);
      } else {
        gtk_window_fullscreen(native);
      }
      break;
    }
    case NativeAction::Minimize: gtk_window_iconify(native); break;
    case NativeAction::Zoom:
      if (gtk_window_is_maximized(native)) {
        gtk_window_unmaximize(native);
      } else {
        gtk_window_maximize(native);
      }
      break;
    case NativeAction::CloseWindow: gtk_window_close(native); break;
  }
}

Result<void> GtkApp::set_app_menu(Menu menu) {
  for (auto& [label, window] : windows_) {
    auto actions = std::make_shared<MenuActions>();
    actions->item = [this](const std::string& id) { dispatch_menu_event(id); };
    actions->native = [this, label = label](NativeAction action) { run_native_action(label, action); };
    GtkAccelGroup* group = gtk_accel_group_new();
    GtkWidget* bar = gtk_menu_bar_new();
    append_menu_entries(GTK_MENU_SHELL(bar), menu, actions, group);
    window->set_menu_bar(bar, group);
  }
  return ok();
}

Result<void> GtkApp::build_tray(TrayIcon tray) {
  if (tray_) return fail("the status-bar icon is already built");
  auto actions = std::make_shared<MenuActions>();
  actions->item = [this](const std::string& id) { dispatch_menu_event(id); };
  const std::string icon_dir = std::string(g_get_user_runtime_dir()) + "/" + config_.identifier;
  auto made = CORVENLY_TRY(Tray::create(config_.identifier, tray, actions, icon_dir));
  tray_ = std::move(made);
  menu_listeners_.push_back(std::move(tray.on_menu_event));
  return ok();
}

Result<void> GtkApp::add_global_shortcuts(ShortcutHandler handler) {
  if (hotkeys_) return fail("the global-shortcut service is already added");
  hotkeys_ = CORVENLY_TRY(Hotkeys::create(std::move(handler), *this));
  return ok();
}

Result<void> GtkApp::register_global_shortcut(const Hotkey& hotkey) {
  if (!hotkeys_) return fail("no global-shortcut service");
  return hotkeys_->bind(hotkey);
}

// From the app's run on, SIGTERM and SIGHUP end it as the menu's Quit does;
// one that came before is taken now.
void GtkApp::take_quit_signals() {
  if (quit_signals_ == nullptr) return;
  quit_signals_->running = this;
  if (quit_signals_->requested) exit(0);
}

void GtkApp::stop_taking_quit_signals() {
  if (quit_signals_ != nullptr && quit_signals_->running == this) quit_signals_->running = nullptr;
}

Result<int> GtkApp::run(RunEventHandler handler) {
  take_quit_signals();
  run_handler_ = std::move(handler);
  if (builder_.hooks().setup) CORVENLY_TRY_VOID(builder_.hooks().setup(*this));
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Ready});
  if (!exiting_) {
    phase_log::mark("event-loop");
    loop_running_ = true;
    gtk_main();
    loop_running_ = false;
  }
  // Told before anything on the way out waits, so what must stop taking
  // work (the hand-over of links) stops first.
  if (run_handler_ && !start_failure_) run_handler_(*this, RunEvent{RunEventKind::ExitRequested, exit_code_});
  // A clear cut short would leave the person's data (a sign-out's last
  // step): the way out waits for it, within its bound.
  (void)wait_for_website_data_clears();
  main_queue_->close();
  if (start_failure_) return fail(*start_failure_);
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Exit, exit_code_});
  if (restart_ && !argv_.empty()) {
    std::vector<char*> args;
    for (auto& arg : argv_) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv("/proc/self/exe", args.data());
  }
  return exit_code_;
}

}  // namespace

GtkBackend::GtkBackend(std::vector<std::string> argv)
    : argv_(std::move(argv)), quit_signals_(std::make_unique<QuitSignals>()) {}

void GtkBackend::take_quit_signals() {
  if (!quit_signals_->sources.empty()) return;
  // GLib takes the signal at once and hands it to the main loop, so a quit
  // asked before the loop runs is not lost.
  auto on_signal = +[](gpointer data) -> gboolean {
    auto* signals = static_cast<QuitSignals*>(data);
    signals->requested = true;
    if (signals->running != nullptr) signals->running->exit(0);
    return G_SOURCE_CONTINUE;
  };
  for (const int signal : {SIGTERM, SIGHUP}) {
    quit_signals_->sources.push_back(g_unix_signal_add(signal, on_signal, quit_signals_.get()));
  }
}

GtkBackend::~GtkBackend() {
  for (const guint source : quit_signals_->sources) g_source_remove(source);
}

Result<void> GtkBackend::open_display() {
  if (display_open_) return ok();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  display_open_ = true;
  phase_log::mark("gtk-init");
  return ok();
}

Result<std::unique_ptr<App>> GtkBackend::build(Builder builder, AppConfig config) {
  CORVENLY_TRY_VOID(open_display());
  take_quit_signals();
  auto app =
      std::make_unique<GtkApp>(std::move(builder), std::move(config), argv_, quit_signals_.get(), restarts_);
  CORVENLY_TRY_VOID(app->create());
  return std::unique_ptr<App>(std::move(app));
}

WebKitWebView* native_webview(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return nullptr;
  auto* window = gtk_app->gtk_window(label);
  return window ? window->gtk_webview().view() : nullptr;
}

GtkWindow* native_window(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return nullptr;
  auto* window = gtk_app->gtk_window(label);
  return window ? window->native() : nullptr;
}

GtkWidget* native_menu_bar(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return nullptr;
  auto* window = gtk_app->gtk_window(label);
  return window ? window->menu_bar() : nullptr;
}

GtkMenu* native_tray_menu(App& app) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  return gtk_app ? gtk_app->tray_menu() : nullptr;
}

std::string native_tray_icon(App& app) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  return gtk_app ? gtk_app->tray_icon() : std::string();
}

GtkWidget* native_stopped_page(App& app, std::string_view label) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  if (gtk_app == nullptr) return nullptr;
  auto* window = gtk_app->gtk_window(label);
  return window ? window->keeper().stopped_page() : nullptr;
}

std::vector<WebKitWebView*> native_popup_views(App& app) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  return gtk_app ? gtk_app->popup_views() : std::vector<WebKitWebView*>{};
}

WebKitWebContext* native_context(App& app) {
  auto* gtk_app = dynamic_cast<GtkApp*>(&app);
  return gtk_app ? gtk_app->context() : nullptr;
}

}  // namespace corvenly::platform::gtk
