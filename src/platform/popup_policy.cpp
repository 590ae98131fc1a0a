/*
 * Decides from a URL's text whether a popup may load it: "about:blank", or a web address whose
 * host is not one of the app's own aliases. The host is stripped of user info, port, letter case
 * and final dots before it is compared, so that none of these hides an alias.
 */
#include "platform/popup_policy.hpp"

#include <string>

#include "platform/app_origin.hpp"

namespace corvenly::platform {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "http://corvenly-asset.localhost" -> "corvenly-asset.localhost"
constexpr std::string_view host_of_alias(std::string_view alias) { return alias.substr(alias.find("//") + 2); }

}  // namespace

bool popup_may_load(std::string_view url) {
  if (url == "about:blank") return true;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest = rest.substr(2);
  auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  // The host follows the last "@": "user:pw@host:80" leaves "host:80". This must precede the port
  // cut, as user info may hold a colon.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 address has colons of its own, so it is left whole.
  if (!authority.starts_with('[')) {
    if (const auto port = authority.rfind(':'); port != std::string_view::npos) authority = authority.substr(0, port);
  }
  std::string host = lower(authority);
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  for (const std::string_view alias : {host_of_alias(kAssetLocalhost), host_of_alias(kIpcLocalhost)}) {
    if (host == alias) return false;
  }
  // The app scheme's own alias, should the framework ever serve one.
  if (host == std::string(kAppScheme) + ".localhost") return false;
  return true;
}

}  // namespace corvenly::platform
