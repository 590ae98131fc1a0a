// The baseline of bench/shell_bench: a minimal WebKitGTK window of the same
// size that loads the same built page from files, measured the same way.
//
//   shell_baseline_probe <launch time, ns since the epoch> <page folder>
#include <unistd.h>

#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "probe_common.hpp"

namespace {
long long g_launch = 0;
double g_startup_ms = -1;

gboolean report_and_quit(gpointer) {
  probe::report(g_startup_ms, probe::tree_pss_kib(::getpid()));
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || g_startup_ms >= 0) return;
  g_startup_ms = probe::ms_since(g_launch);
  g_timeout_add(1500, report_and_quit, nullptr);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  g_launch = std::atoll(argv[1]);
  const std::string page = std::string("file://") + argv[2] + "/index.html";
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Corvenly");
  gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
