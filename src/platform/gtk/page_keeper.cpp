/*
 * Keeps the app's page in the window by following the web view's signals. A GtkStack holds the
 * view and a fallback page with a retry button. The end of a web process marks the page as down,
 * and either a reload is queued or the fallback is shown. Each load then passes through
 * on_load_changed, whose started, committed and finished steps maintain the flags that decide
 * whether the document counts as the app's, whether to go back to the app, and when held scripts
 * are sent. Messages from the page bridge are gathered in between and counted at the finish.
 */
#include "platform/gtk/page_keeper.hpp"

#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "platform/app_origin.hpp"
#include "platform/gtk/web_process/page_bridge.hpp"

namespace corvenly::platform::gtk {
namespace {

constexpr const char* kPageChild = "page";
constexpr const char* kStoppedChild = "stopped";

const char* reason_text(int reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it exceeded its memory limit";
    default: return "it was ended";
  }
}

// Hands the button back through `button`, so that the constructor can connect it to the keeper.
GtkWidget* stopped_page_widgets(GtkWidget** button) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* title = gtk_label_new(nullptr);
  // Escaped because the text goes into markup, where the title's apostrophe is a special
  // character.
  char* markup = g_markup_printf_escaped("<span size=\"x-large\" weight=\"bold\">%s</span>", kPageStoppedTitle);
  gtk_label_set_markup(GTK_LABEL(title), markup);
  g_free(markup);
  GtkWidget* text = gtk_label_new(kPageStoppedText);
  gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(text), 60);
  gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
  *button = gtk_button_new_with_label(kTryAgain);
  gtk_widget_set_halign(*button, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(box), title, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), *button, FALSE, FALSE, 0);
  // A GtkStack can only switch to a child that is itself visible, so the box is shown now although
  // the stack still hides it.
  gtk_widget_show_all(box);
  return box;
}

}  // namespace

PageKeeper::PageKeeper(WebKitWebView* view, std::string app_url, PageRestartBounds bounds, Hooks hooks)
    : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
      app_url_(std::move(app_url)),
      restarts_(bounds),
      hooks_(std::move(hooks)) {
  stack_ = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(stack_), GTK_WIDGET(view_), kPageChild);
  GtkWidget* button = nullptr;
  stopped_ = stopped_page_widgets(&button);
  gtk_stack_add_named(GTK_STACK(stack_), stopped_, kStoppedChild);
  // Must come before the switch below, which needs a visible child.
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);
  gtk_widget_show(stack_);
  g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto* keeper = static_cast<PageKeeper*>(self);
                     // A person asked for this load, so the restart record is cleared first and
                     // earlier endings no longer count against the page.
                     keeper->restarts_.reset();
                     keeper->load();
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&PageKeeper::on_terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageKeeper::on_load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(&PageKeeper::on_load_failed), this);
  g_signal_connect(view_, "user-message-received", G_CALLBACK(&PageKeeper::on_message), this);
  g_signal_connect(view_, "notify::uri", G_CALLBACK(+[](GObject* view, GParamSpec*, gpointer self) {
                     const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view));
                     // Other URIs leave the last one in place: after an app page and then
                     // about:blank, the app page is still the one to return to.
                     if (uri != nullptr && is_app_origin_url(uri)) static_cast<PageKeeper*>(self)->last_app_uri_ = uri;
                   }),
                   this);
}

PageKeeper::~PageKeeper() {
  // The queued load holds a bare pointer to this keeper and must not run after it is gone.
  if (load_source_ != 0) g_source_remove(load_source_);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
}

void PageKeeper::load() {
  gtk_stack_set_visible_child_name(GTK_STACK(stack_), kPageChild);
  webkit_web_view_load_uri(view_, app_url_.c_str());
}

// Scripts are held from on_terminated until on_load_changed sees an app document finish, which
// then sends them in order.
void PageKeeper::run_script(std::string script) {
  if (!down_) {
    hooks_.send_script(script);
    return;
  }
  // With 32 held, the 33rd script pushes out the first.
  if (held_.size() == kHeldScripts) held_.pop_front();
  held_.push_back(std::move(script));
}

GtkWidget* PageKeeper::stopped_page() const {
  return gtk_stack_get_visible_child(GTK_STACK(stack_)) == stopped_ ? stopped_ : nullptr;
}

void PageKeeper::show_stopped_page() { gtk_stack_set_visible_child_name(GTK_STACK(stack_), kStoppedChild); }

void PageKeeper::on_terminated(WebKitWebView*, int reason, gpointer self) {
  auto* keeper = static_cast<PageKeeper*>(self);
  // Nothing is reloaded during shutdown, and the flags stay as they were.
  if (keeper->hooks_.quitting && keeper->hooks_.quitting()) return;
  // The answers still owed to the dead document go nowhere: the new one's
  // relay has another token.
  keeper->down_ = true;
  keeper->committed_ = false;
  // These ids came from the dead document; left in, they would be counted with those of its
  // successor.
  keeper->bridges_.clear();
  // Asked once for each ended process; when refused, only the button starts another load from
  // here, and scripts go on being held.
  if (!keeper->restarts_.may_reload(PageRestarts::Clock::now())) {
    g_message("the page's web process ended (%s) again and again: not loading it again", reason_text(reason));
    keeper->show_stopped_page();
    return;
  }
  g_message("the page's web process ended (%s): loading the page again", reason_text(reason));
  keeper->load_soon(keeper->app_url_);
}

void PageKeeper::load_soon(std::string uri) {
  next_uri_ = std::move(uri);
  // A load is already queued and will read next_uri_ when it runs, so several requests in one turn
  // become one load, of the newest URI.
  if (load_source_ != 0) return;
  load_source_ = g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* keeper = static_cast<PageKeeper*>(data);
        // Cleared before loading, so that a signal raised by the load can queue another one; the
        // id is also no longer valid to remove.
        keeper->load_source_ = 0;
        gtk_stack_set_visible_child_name(GTK_STACK(keeper->stack_), kPageChild);
        webkit_web_view_load_uri(keeper->view_, keeper->next_uri_.c_str());
        return G_SOURCE_REMOVE;
      },
      this);
}

void PageKeeper::on_load_changed(WebKitWebView* view, int event, gpointer self) {
  auto* keeper = static_cast<PageKeeper*>(self);
  // Each load starts with a clean slate. off_app_ is kept, because the old document stays in the
  // window until the new one commits.
  if (event == WEBKIT_LOAD_STARTED) {
    keeper->committed_ = false;
    keeper->failed_ = false;
    keeper->bridges_.clear();
    return;
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    // Judged at commit, when the top frame really holds the new document. A missing URI counts as
    // off the app.
    keeper->committed_ = uri != nullptr && is_app_origin_url(uri);
    keeper->off_app_ = !keeper->committed_;
    if (keeper->off_app_) g_message("the window's top frame was sent to %s: back to the app", uri ? uri : "");
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string url = uri ? uri : "";
  // Whatever load finished, the window still shows a document off the app
  // (the way back cut short by another load): back again.
  if (keeper->off_app_) {
    // Back to where the person was, or to the start page if no app URI has been seen yet.
    keeper->load_soon(keeper->last_app_uri_.empty() ? keeper->app_url_ : keeper->last_app_uri_);
  }
  // A document of the app, whole: the bridge said it is there before this.
  // Every such document is a new one (the view keeps none in memory for
  // going back), so the bridge has had its start. (The view's URI may name
  // a load asked for since.)
  const bool app_document = keeper->committed_ && !keeper->failed_;
  // Spent here, so that one commit accounts for one finished document.
  keeper->committed_ = false;
  // Zero means that no bridge was installed, two that a second copy of the module is loaded. The
  // set counts copies, not messages, as one copy repeats the same id. On this return the loaded
  // hook is skipped, and a page that was down stays down.
  if (app_document && keeper->bridges_.size() != 1) {
    if (keeper->hooks_.bridge_failed) keeper->hooks_.bridge_failed(keeper->bridges_.size());
    return;
  }
  // The page is up again: the page-load hook's scripts go first, then what
  // was held for it.
  std::deque<std::string> held;
  if (keeper->down_ && app_document) {
    // Cleared before the hook runs, so that scripts the hook passes to run_script go straight out,
    // ahead of the held ones, instead of being queued behind them.
    keeper->down_ = false;
    held = std::exchange(keeper->held_, {});
  }
  // Runs for any finished load that gets here, also a failed one or one off the app; only the held
  // scripts wait for an app document.
  if (keeper->hooks_.loaded) keeper->hooks_.loaded(url);
  for (const auto& script : held) keeper->hooks_.send_script(script);
}

gboolean PageKeeper::on_load_failed(WebKitWebView*, int, char* uri, GError*, gpointer self) {
  // WebKit still reports the load as finished after a failure; this flag keeps that finish from
  // counting as a whole document.
  static_cast<PageKeeper*>(self)->failed_ = true;
  // Never WebKit's own error page in the app's window: the app's document
  // stays (a load that fails before it commits leaves it in place).
  return uri == nullptr || !is_app_origin_url(uri);
}

gboolean PageKeeper::on_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
  // FALSE leaves messages of other names to other handlers. A bridge message counts as handled
  // even when its parameter is not a string, but then adds no copy.
  if (g_strcmp0(webkit_user_message_get_name(message), kBridgeMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters != nullptr && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) {
    static_cast<PageKeeper*>(self)->bridges_.insert(g_variant_get_string(parameters, nullptr));
  }
  return TRUE;
}

}  // namespace corvenly::platform::gtk
