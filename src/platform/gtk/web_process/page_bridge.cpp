// The shell's web-process extension: everything the shell puts in the app's
// page. In the top frame of each document of the app origin it installs
// the page's IPC global (main world), and the command relay and the drag
// tracker in a script world of its own, and it says so to the view, once
// per document. Nothing of it reaches a popup: WebKit gives a popup the
// opener's user scripts, so the shell keeps none there. WebKit's script
// calls from the UI process all run as a person's click (the page stays
// activated for seconds); what this runs does not. Script values are used
// inside the signal that gave them only.
//
// The sanitizer trees build it without sanitizers: WebKit's web process is
// not instrumented, and a sanitizer runtime cannot come in with a module.
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/app_origin.hpp"
#include "platform/gtk/web_process/page_bridge.hpp"

namespace corvenly::platform::gtk {
namespace {

// The extension's own world: a user script of the UI process never runs in
// it, whatever its world's name.
constexpr const char* kWorldName = "corvenly-page-bridge";

// Main world: cuts the opener of every popup the app page opens, while the
// popup still holds its first blank document (same origin as the app): no
// page shown in it later can reach back into the app window. The page's own
// wrappers of window.open, installed after it, call through this one.
constexpr const char* kNoOpenerScript = R"JS((function () {
  var open = window.open;
  window.open = function () {
    var popup = open.apply(this, arguments);
    if (popup) {
      try { popup.opener = null; } catch (e) {}
    }
    return popup;
  };
})();)JS";

// Main world: the page's IPC global. It talks to the relay through
// string-only events on the document, which a frame of another origin
// cannot reach. Both carry "<id>\n<JSON text>": the relay passes the text
// through unread, so a call's arguments and its reply are each written and
// read once, however large. A call resolves with the command's JSON value or
// rejects with the bare error text.
constexpr const char* kIpcGlobalScript = R"JS((function () {
  if (window.__CORVENLY_IPC__) return;
  // Taken before any page script runs: the shell reads the call in exactly
  // the form this writes (command_message.hpp).
  var stringify = JSON.stringify;
  var pending = new Map();
  var next = 0;
  document.addEventListener('corvenly-ipc:response', function (event) {
    if (typeof event.detail !== 'string') return;
    var cut = event.detail.indexOf('\n');
    if (cut < 1) return;
    var id = Number(event.detail.slice(0, cut));
    var entry = pending.get(id);
    if (!entry) return;
    pending.delete(id);
    var envelope;
    try { envelope = JSON.parse(event.detail.slice(cut + 1)); } catch (error) { entry.reject(String(error)); return; }
    if (envelope !== null && typeof envelope === 'object' && envelope.ok === true) entry.resolve(envelope.value);
    else entry.reject(String(envelope !== null && typeof envelope === 'object' ? envelope.error : envelope));
  });
  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var id = ++next;
      var message;
      try {
        message = stringify({ name: String(name), args: args === undefined ? {} : args });
      } catch (error) {
        reject(String(error));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent('corvenly-ipc:request', { detail: id + '\n' + message }));
    });
  }
  Object.defineProperty(window, '__CORVENLY_IPC__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();)JS";

// Own world, run once per document with `post`, which sends a call to the
// view, and `drag`, which tells it whether the pointer is over a window-drag
// place (only when that changes; the press itself is taken natively from
// the real pointer event). A call goes out as "<token>:<id>\n<JSON text>",
// passed through unread; its answer comes back on its own through
// __corvenlyDeliver with the same head. An answer meant for an earlier
// document of the view (one that asked before a reload) carries another
// token and goes nowhere, though the new document's ids start over.
std::string relay_script() {
  return std::string(R"JS((function (post, drag) {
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
  var over = false;
  function tell(now) { if (now !== over) { over = now; drag(now); } }
  window.addEventListener('mousemove', function (event) {
    var target = event.target;
    tell(!!(target && target.nodeType === 1 && target.hasAttribute(')JS") +
         std::string(kDragRegionAttribute) + R"JS(')));
  }, true);
  window.addEventListener('mouseout', function (event) { if (!event.relatedTarget) tell(false); }, true);
}))JS";
}

// For the life of the web process.
WebKitWebExtension* g_extension = nullptr;
WebKitScriptWorld* g_world = nullptr;

// This copy of the module, in what it says to the view: a second copy
// loaded beside it (another file in its folder) has other globals.
std::string module_id() { return std::to_string(reinterpret_cast<std::uintptr_t>(&g_extension)); }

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

void send_to_view(WebKitWebPage* page, const char* name, const char* text) {
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(name, g_variant_new_string(text)), nullptr,
                                       nullptr, nullptr);
}

// The relay's `post`: `page` is the id of the page whose document made it.
void post_call(const char* text, gpointer page) {
  WebKitWebPage* web_page = webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(page));
  if (web_page == nullptr || text == nullptr || !g_utf8_validate(text, -1, nullptr)) return;
  send_to_view(web_page, kCallMessage, text);
}

// The drag tracker's `drag`.
void post_drag(gboolean over, gpointer page) {
  WebKitWebPage* web_page = webkit_web_extension_get_page(g_extension, *static_cast<guint64*>(page));
  if (web_page != nullptr) send_to_view(web_page, kDragMessage, over ? "1" : "0");
}

JSCValue* page_function(JSCContext* context, WebKitWebPage* page, GCallback callback, GType argument) {
  return jsc_value_new_function(context, nullptr, callback, new guint64(webkit_web_page_get_id(page)),
                                [](gpointer id) { delete static_cast<guint64*>(id); }, G_TYPE_NONE, 1, argument);
}

void run_in(JSCContext* context, const char* script, const char* what) {
  if (JSCValue* done = jsc_context_evaluate(context, script, -1)) g_object_unref(done);
  if (JSCException* failed = jsc_context_get_exception(context)) {
    g_warning("%s could not be installed: %s", what, jsc_exception_get_message(failed));
    jsc_context_clear_exception(context);
  }
}

// At each document's start, before any script of it runs. The top frame of
// the app's own documents only: never a frame inside the page, the blank
// document a view starts with, or a popup's (a popup never loads the app
// origin, and a document written into it from the app starts no new window
// object).
void install(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!in_app_document(context)) {
    g_object_unref(context);
    return;
  }
  JSCContext* main = webkit_frame_get_js_context(frame);
  run_in(main, kNoOpenerScript, "the popup opener cut");
  run_in(main, kIpcGlobalScript, "the IPC global");
  g_object_unref(main);

  JSCValue* post = page_function(context, page, G_CALLBACK(&post_call), G_TYPE_STRING);
  JSCValue* drag = page_function(context, page, G_CALLBACK(&post_drag), G_TYPE_BOOLEAN);
  const std::string script = relay_script();
  JSCValue* relay = jsc_context_evaluate(context, script.c_str(), -1);
  bool installed = false;
  if (relay != nullptr && jsc_value_is_function(relay)) {
    if (JSCValue* done = jsc_value_function_call(relay, JSC_TYPE_VALUE, post, JSC_TYPE_VALUE, drag, G_TYPE_NONE)) {
      g_object_unref(done);
    }
    installed = jsc_context_get_exception(context) == nullptr;
  }
  if (relay != nullptr) g_object_unref(relay);
  g_object_unref(drag);
  g_object_unref(post);
  if (JSCException* failed = jsc_context_get_exception(context)) {
    g_warning("the command relay could not be installed: %s", jsc_exception_get_message(failed));
    jsc_context_clear_exception(context);
  }
  g_object_unref(context);
  if (!installed) return;
  // What the shell waits for before it lets the document count as loaded.
  const std::string id = module_id();
  send_to_view(page, kBridgeMessage, id.c_str());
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
  g_signal_connect(g_world, "window-object-cleared", G_CALLBACK(&install), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(&on_page_created), nullptr);
}
