// The baseline of bench/shell_bench: a bare WebKitGTK window of the same
// size that loads the same built page through a custom scheme (secure and
// CORS-enabled, as the shell's), answering from the build-output folder with
// the same content policy header on HTML documents. It reports its first
// finished load with the phase mark the shell writes ("corvenly-phase
// page-load <CLOCK_MONOTONIC ns> <CPU ns>" on standard error) and then stays open
// until it is ended.
//
// With a replies folder (bench/shell_bench_fixture replies), the page gets a
// stand-in desktop object: window.corvenlyDesktop, whose invoke fetches the
// reply that the real dispatcher gave to that command from
// "/__bench_reply/<name>" of the same origin. So the page shows what it
// shows in the program, and the comparison leaves out what the page itself
// draws.
//
//   shell_baseline_probe <page folder> <content policy> [<replies folder>]
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

std::string g_root;
std::string g_policy;
std::string g_replies;

constexpr const char* kStandIn = R"JS((function () {
  window.corvenlyDesktop = {
    isDesktop: true,
    invoke: function (name) {
      return fetch('/__bench_reply/' + encodeURIComponent(name)).then(function (r) { return r.json(); })
        .then(function (e) { if (e.ok) return e.value; throw e.error; });
    }
  };
})();)JS";
bool g_loaded = false;

// The shell's phase-mark line, for the same steps.
void mark(const std::string& name) {
  const auto read = [](clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
  };
  std::fprintf(stderr, "corvenly-phase %s %lld %lld\n", name.c_str(), read(CLOCK_MONOTONIC),
               read(CLOCK_PROCESS_CPUTIME_ID));
  std::fflush(stderr);
}

bool ends_with(const std::string& text, const char* suffix) {
  const std::string s(suffix);
  return text.size() >= s.size() && text.compare(text.size() - s.size(), s.size(), s) == 0;
}

const char* content_type(const std::string& path) {
  if (ends_with(path, ".html")) return "text/html; charset=utf-8";
  if (ends_with(path, ".js") || ends_with(path, ".mjs")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".json")) return "application/json";
  if (ends_with(path, ".webmanifest")) return "application/manifest+json";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".ico")) return "image/x-icon";
  if (ends_with(path, ".woff2")) return "font/woff2";
  if (ends_with(path, ".woff")) return "font/woff";
  if (ends_with(path, ".ttf")) return "font/ttf";
  return "application/octet-stream";
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// A file of the folder, or the entry document for every other path.
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  mark("serve:" + path);
  if (path.empty() || path == "/") path = "/index.html";
  std::string body;
  static const std::string kReply = "/__bench_reply/";
  if (!g_replies.empty() && path.rfind(kReply, 0) == 0) {
    const std::string name = path.substr(kReply.size());
    if (name.find('/') != std::string::npos || name.find("..") != std::string::npos ||
        !read_file(g_replies + "/" + name + ".json", body)) {
      body = "{\"ok\":false,\"error\":\"Command " + name + " not found\"}";
    }
    path = "/reply.json";
  } else if (path.find("..") != std::string::npos || !read_file(g_root + path, body)) {
    path = "/index.html";
    read_file(g_root + path, body);
  }
  auto* held = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, content_type(path));
  if (ends_with(path, ".html")) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", g_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_loaded) return;
  g_loaded = true;
  mark("page-load");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  mark("main");
  g_root = argv[1];
  g_policy = argv[2];
  if (argc > 3) g_replies = argv[3];
  gtk_init(nullptr, nullptr);
  mark("gtk-init");
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "corvenly-app", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "corvenly-app");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "corvenly-app");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvenly");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (!g_replies.empty()) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    WebKitUserScript* script = webkit_user_script_new(kStandIn, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "corvenly-app://localhost/");
  mark("load-requested");
  gtk_widget_show_all(window);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  mark("event-loop");
  gtk_main();
  return 0;
}
