#pragma once
// The page-load hook: on every reported load, the page's desktop globals,
// the store's status while there is something to tell, then every queued
// deep link, in that order.
#include <string_view>

#include "platform/app.hpp"

namespace corvenly::shell_commands {

// Sets `window.corvenlyDesktop.isDesktop` (keeping the object's other
// members) and writes the eight "corvenly.flag." defaults that are absent.
extern const std::string_view DESKTOP_INIT_SCRIPT;

// Main thread; never fails. The load's details are not read.
void handle_page_load(platform::AppHandle& app, platform::Webview& webview, const platform::PageLoad& load);

}  // namespace corvenly::shell_commands
