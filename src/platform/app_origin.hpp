#pragma once
// The names of the framework's own origins and page globals. The security
// policy names the schemes; the page looks for the IPC global and marks
// window-drag places with the attribute.
#include <string_view>

namespace corvenly::platform {

// The app-internal origin that serves the embedded assets.
inline constexpr std::string_view kAppScheme = "corvenly-app";
inline constexpr std::string_view kAppOrigin = "corvenly-app://localhost";
// The asset-file scheme, in its scheme form and its http localhost form.
// Nothing is served there.
inline constexpr std::string_view kAssetScheme = "corvenly-asset:";
inline constexpr std::string_view kAssetLocalhost = "http://corvenly-asset.localhost";
// The IPC scheme, in both forms. Commands travel through a message handler;
// the policy keeps the sources for pages that expect them.
inline constexpr std::string_view kIpcScheme = "corvenly-ipc:";
inline constexpr std::string_view kIpcLocalhost = "http://corvenly-ipc.localhost";
// The page's IPC global: `window.__CORVENLY_IPC__.invoke(name, args)`.
inline constexpr std::string_view kIpcGlobal = "__CORVENLY_IPC__";
// The attribute that marks the places by which the person moves the window:
// a primary-button press on an element that carries it starts a move. Only
// the element under the pointer counts, not its ancestors, so controls
// inside a marked bar stay clickable.
inline constexpr std::string_view kDragRegionAttribute = "data-corvenly-drag-region";

// True when `url` is a document of the app-internal origin.
constexpr bool is_app_origin_url(std::string_view url) {
  return url.size() >= kAppOrigin.size() && url.substr(0, kAppOrigin.size()) == kAppOrigin &&
         (url.size() == kAppOrigin.size() || url[kAppOrigin.size()] == '/');
}

}  // namespace corvenly::platform
