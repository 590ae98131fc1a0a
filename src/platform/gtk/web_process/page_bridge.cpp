// The shell's web-process extension: the relay of the page's commands in a
// script world of its own, and the road of the shell's answers and scripts
// into the page. WebKit's script calls from the UI process all run as a
// person's click (the page stays activated for seconds); what this runs
// does not. Script values are used inside the signal that gave them only.
//
// The sanitizer trees build it without sanitizers: WebKit's web process is
// not instrumented, and a sanitizer runtime cannot come in with a module.
#include <webkit2/webkit-web-extension.h>

#include <string_view>

#include "platform/app_origin.hpp"
#include "platform/gtk/web_process/page_bridge.hpp"

namespace corvenly::platform::gtk {
namespace {

// The extension's own world: a user script of the UI process never runs in
// it, whatever its world's name.
constexpr const char* kWorldName = "corvenly-page-bridge";

// Run once per document with `post`, which sends a text to the view. A call
// goes out as "<token>:<id>\n<JSON text>", passed through unread; its
// answer comes back on its own through __corvenlyDeliver with the same
// head. An answer meant for an earlier document of the view (one that
// asked before a reload) carries another token and goes nowhere, though the
// new document's ids start over.
constexpr const char* kRelayScript = R"JS((function (post) {
  var words = new Uint32Array(4);
  crypto.getRandomValues(words);
  var token = words.join('.') + ':';
  document.addEventListener('corvenly-ipc:request', function (event) {
    if (typeof event.detail !== 'string') return;
    var cut = event.detail.indexOf('\n');
    if (cut < 1 || !Number.isSafeInteger(Number(event.detail.slice(0, cut)))) return;
    post(token + event.detail);
  });
  Object.defineProperty(window, '__corvenlyDeliver', {
    value: function (answer) {
      if (typeof answer !== 'string' || !answer.startsWith(token)) return;
      document.dispatchEvent(new CustomEvent('corvenly-ipc:response', { detail: answer.slice(token.length) }));
    }
  });
}))JS";

// For the life of the web process.
WebKitWebExtension* g_extension = nullptr;
WebKitScriptWorld* g_world = nullptr;

// Whether the document of `context` is of the app origin, by the document's
// own URL: the frame's URI may name a navigation the view refused.
bool in_app_document(JSCContext* context) {
  JSCValue* url = jsc_context_evaluate(context, "document.URL", -1);
  bool app = false;
  if (url != nullptr && jsc_value_is_string(url)) {
    char* text = jsc_value_to_string(url);
    app = text != nullptr && is_app_origin_url(text);
    g_free(text);
  }
  if (url != nullptr) g_object_unref(url);
  jsc_context_clear_exception(context);
  return app;
}

// The relay's `post`: `page` is the id of the page whose document made it.
void post_call(const char* text, gpointer page) {
  WebKitWebPage* web_page = webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(page));
  if (web_page == nullptr || text == nullptr || !g_utf8_validate(text, -1, nullptr)) return;
  webkit_web_page_send_message_to_view(web_page, webkit_user_message_new(kCallMessage, g_variant_new_string(text)),
                                       nullptr, nullptr, nullptr);
}

// The top frame of the app's own documents only: never a popup, a frame
// inside the page, or the blank document a view starts with.
void install_relay(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!in_app_document(context)) {
    g_object_unref(context);
    return;
  }
  JSCValue* post = jsc_value_new_function(
      context, nullptr, G_CALLBACK(&post_call), new guint64(webkit_web_page_get_id(page)),
      [](gpointer id) { delete static_cast<guint64*>(id); }, G_TYPE_NONE, 1, G_TYPE_STRING);
  JSCValue* relay = jsc_context_evaluate(context, kRelayScript, -1);
  if (relay != nullptr && jsc_value_is_function(relay)) {
    if (JSCValue* done = jsc_value_function_call(relay, JSC_TYPE_VALUE, post, G_TYPE_NONE)) g_object_unref(done);
  }
  if (relay != nullptr) g_object_unref(relay);
  g_object_unref(post);
  if (JSCException* failed = jsc_context_get_exception(context)) {
    g_warning("the command relay could not be installed: %s", jsc_exception_get_message(failed));
    jsc_context_clear_exception(context);
  }
  g_object_unref(context);
}

// An answer goes to the relay of the top frame's document, which hands it
// on only when it is that document's. A script of the shell runs in the
// main world of that document, fire and forget. Neither goes to a document
// without the relay: one not of the app origin.
void settle(WebKitFrame* frame, bool answer, std::string_view text) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_world);
  JSCValue* relay = jsc_context_get_value(context, "__corvenlyDeliver");
  if (relay != nullptr && jsc_value_is_function(relay)) {
    if (answer) {
      // Made from the bytes and their length: from a C string JSC makes a
      // UTF-16 copy first, twice the size of answers of megabytes.
      GBytes* bytes = g_bytes_new_static(text.data(), text.size());
      JSCValue* value = jsc_value_new_string_from_bytes(context, bytes);
      g_bytes_unref(bytes);
      if (JSCValue* done = jsc_value_function_call(relay, JSC_TYPE_VALUE, value, G_TYPE_NONE)) g_object_unref(done);
      g_object_unref(value);
    } else {
      JSCContext* main = webkit_frame_get_js_context(frame);
      if (JSCValue* done = jsc_context_evaluate(main, text.data(), static_cast<gssize>(text.size()))) {
        g_object_unref(done);
      }
      jsc_context_clear_exception(main);
      g_object_unref(main);
    }
  }
  if (relay != nullptr) g_object_unref(relay);
  jsc_context_clear_exception(context);
  g_object_unref(context);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  const bool answer = g_strcmp0(name, kAnswerMessage) == 0;
  if (!answer && g_strcmp0(name, kRunMessage) != 0) return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return TRUE;
  // The 4.1 API has no other way from a page to its top frame, which for
  // the app's documents is always in this process.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gsize size = 0;
  const char* text = g_variant_get_string(parameters, &size);
  if (frame != nullptr) settle(frame, answer, std::string_view(text, size));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(&on_message), nullptr);
}

}  // namespace
}  // namespace corvenly::platform::gtk

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  using namespace corvenly::platform::gtk;
  g_extension = extension;
  g_world = webkit_script_world_new_with_name(kWorldName);
  g_signal_connect(g_world, "window-object-cleared", G_CALLBACK(&install_relay), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
