// A sign-out cut short (killed, ended by the newest-instance rule, the window
// closed meanwhile) in the real window: the next start clears what the web
// view kept before its first page loads.
#include <webkit2/webkit2.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "e2e/page/page_harness.hpp"
#include "identity/identity.hpp"
#include "support/gtk/window_tools.hpp"

namespace corvenly::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOrigin = "http://127.0.0.1:8088/";

// The web view's folders of the program in this home.
WebKitWebsiteDataManager* program_data_manager() {
  const std::string id(identity::BUNDLE_IDENTIFIER);
  const std::string data = std::string(g_get_user_data_dir()) + "/" + id + "/webview";
  const std::string cache = std::string(g_get_user_cache_dir()) + "/" + id + "/webview";
  return webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(),
                                         nullptr);
}

// The names of the sites `manager` keeps cookies or local storage of.
std::set<std::string> sites_with_data(WebKitWebsiteDataManager* manager) {
  struct Fetch {
    bool done = false;
    std::set<std::string> sites;
  } fetch;
  webkit_website_data_manager_fetch(
      manager, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_COOKIES | WEBKIT_WEBSITE_DATA_LOCAL_STORAGE),
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* f = static_cast<Fetch*>(data);
        GList* list = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
        for (GList* at = list; at != nullptr; at = at->next) {
          f->sites.insert(webkit_website_data_get_name(static_cast<WebKitWebsiteData*>(at->data)));
        }
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
        f->done = true;
      },
      &fetch);
  spin_until([&] { return fetch.done; }, 10000);
  return fetch.sites;
}

// What the person's page left in the web view before the sign-out was cut
// short: a cookie and a local-storage entry of the service's origin, written
// by a web view of the test's own on the program's folders.
bool leave_the_persons_web_view_data() {
  if (!gtk_init_check(nullptr, nullptr)) return false;
  WebKitWebsiteDataManager* data = program_data_manager();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer done) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<title>left</title>", kOrigin);
  bool kept = spin_until([&] { return loaded; }, 10000) &&
              eval(view, R"(
                localStorage.setItem('corvenly.e2e-reader', 'reader@example.com');
                document.cookie = 'e2e_reader=reader; max-age=86400; path=/';
                return localStorage.getItem('corvenly.e2e-reader') + ' ' + document.cookie;)") ==
                  "reader@example.com e2e_reader=reader" &&
              spin_until([&] { return sites_with_data(data).contains("127.0.0.1"); }, 10000);
  gtk_widget_destroy(GTK_WIDGET(view));
  g_object_unref(view);
  g_object_unref(context);
  g_object_unref(data);
  // Kept by the web view's storage for these folders, which the program's
  // web view uses next (in this process, the same storage).
  return kept;
}

TEST_F(PageE2E, AStartAfterASignOutCutShortClearsTheWebViewBeforeTheFirstPage) {
  ASSERT_TRUE(leave_the_persons_web_view_data());
  const fs::path support = identity::app_support_dir();
  fs::create_directories(support);
  std::ofstream(support / "corvenly_local.sqlite3.signing-out").flush();
  run_program([&] {
    ASSERT_TRUE(wait_for(std::string("document.querySelector('") + kFrameSelector + "')"));
    WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view()));
    EXPECT_FALSE(sites_with_data(manager).contains("127.0.0.1"));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(support / "corvenly_local.sqlite3.signing-out"); }));
  });
}

}  // namespace
}  // namespace corvenly::testing
