#pragma once
// Where the app window's view may navigate, decided before the request goes
// out, so that nothing (a query, a form's body) reaches another site. Pure.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvenly::platform {

// The sources of the policy's "frame-src" directive that name other sites,
// in order and lower-cased: origins ("https://host[:port]") and schemes
// ("name:"); keywords and wildcard hosts are left out.
std::vector<std::string> frame_sources(std::string_view content_security_policy);

// True for documents of the app origin, "about:blank", "about:srcdoc", and
// URLs that one of `frame_sources` names: the page's own frames go there,
// and the decision cannot tell a frame's navigation from the main frame's.
// The main frame goes only to the app origin all the same: its response
// from a frame's source is refused, a load of it that fails shows no error
// page, and a blank document it commits gives way at once to the app's
// (gtk/page_keeper.hpp). Everything else is refused. Scheme and host
// compare without letter case.
bool app_view_may_navigate(std::string_view url, std::span<const std::string> frame_sources);

}  // namespace corvenly::platform
