#pragma once
// What a popup window (a page's window.open) may show. Popups are plain
// views without the command channel; they must never hold a document of
// the app-internal origin or of the framework's other schemes. Pure.
#include <string_view>

namespace corvenly::platform {

// True for "about:blank" and for http and https URLs whose host is not one
// of the framework's localhost aliases; false for everything else (the
// app, asset and IPC schemes, blob:, data:, file:, text that is no URL).
// Scheme and host compare without letter case.
bool popup_may_load(std::string_view url);

}  // namespace corvenly::platform
