/*
 * Prepares each newly loaded page for the desktop shell. A load starts with a fresh `window`
 * object, so the globals are set again every time. Script results are discarded, so one that fails
 * does not hold back the next step. Deep links are drained last, after the globals and the store's
 * status have been handed to the page.
 */
#include "shell_commands/page_load.hpp"

#include "common/phase_log.hpp"
#include "shell_commands/deep_links.hpp"
#include "shell_commands/store_status.hpp"

namespace corvenly::shell_commands {

// The flag is set before the `try`, so refused storage cannot lose it. `getItem` gives null only
// for an absent key, so a stored 'off' survives every load and running the script again changes
// nothing.
const std::string_view DESKTOP_INIT_SCRIPT =
    "(function () {\n"
    "  var desktop = window.corvenlyDesktop || {};\n"
    "  desktop.isDesktop = true;\n"
    "  window.corvenlyDesktop = desktop;\n"
    "  try {\n"
    "    var keys = [\n"
    "      'linked-sources',\n"
    "      'linked-sources-highlights',\n"
    "      'linked-sources-kindle-files',\n"
    "      'linked-sources-readwise-highlights',\n"
    "      'linked-sources-zotero-annotations',\n"
    "      'linked-sources-kindle-notebook',\n"
    "      'linked-sources-bible',\n"
    "      'custom-topic-courses'\n"
    "    ];\n"
    "    for (var i = 0; i < keys.length; i += 1) {\n"
    "      var key = 'corvenly.flag.' + keys[i];\n"
    "      if (window.localStorage.getItem(key) === null) {\n"
    "        window.localStorage.setItem(key, 'on');\n"
    "      }\n"
    "    }\n"
    "  } catch (_) {\n"
    "    // Storage refused: the remaining defaults stay unwritten.\n"
    "  }\n"
    "})();\n";

void handle_page_load(platform::AppHandle& app, platform::Webview& webview, const platform::PageLoad&) {
  phase_log::mark("page-load");
  (void)webview.evaluate_script(DESKTOP_INIT_SCRIPT);
  if (auto status = app.state().get<StoreStatus>()) {
    // An empty script means there is nothing to report, so no evaluation is spent on it.
    if (const std::string script = status->page_script(); !script.empty()) (void)webview.evaluate_script(script);
  }
  drain_pending_deep_links_to_webview(app, webview);
}

}  // namespace corvenly::shell_commands
