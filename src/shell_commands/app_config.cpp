/*
 * Assembles the application record from constants: the version and development URL are checked
 * first, then the window, policy, icon and asset server are filled in. The policy is built once,
 * and the asset server receives the same text that the record carries. The helpers above the
 * public functions do the small amount of parsing this needs.
 */
#include "shell_commands/app_config.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "assets/serving.hpp"
#include "platform/app_origin.hpp"
#include "identity/identity.hpp"

namespace corvenly::shell_commands {
namespace {

// Hosts of the service besides its production origin.
constexpr std::string_view kStagingHost = "api-staging.corvenly.com";
constexpr std::string_view kReleasesHost = "releases.corvenly.com";
constexpr std::string_view kMediaHost = "media.corvenly.com";

// The policy names the same host under both https and wss, so the scheme is cut off here. Text
// without "://" comes back whole, and a port or path would stay attached.
std::string host_of(std::string_view origin) {
  const auto at = origin.find("://");
  return std::string(at == std::string_view::npos ? origin : origin.substr(at + 3));
}

// Accepts exactly three dot-separated numbers without leading zeros: "1.0.0" passes, "1.0" stops
// at two parts, "01.0.0" fails on the zero. A suffix such as "-rc" is refused too.
bool parses_as_semver(std::string_view v) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes the end so that a trailing dot gets one more round, finds no digit there
  // and fails; empty text fails the same way.
  while (i <= v.size()) {
    const std::size_t start = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
    if (i == start || (i - start > 1 && v[start] == '0')) return false;
    ++parts;
    if (i == v.size()) break;
    if (v[i] != '.') return false;
    ++i;
  }
  return parts == 3;
}

// A shallow check: a lower-case scheme, "://", and something other than a slash after it. Host and
// port are not examined.
bool parses_as_url(std::string_view url) {
  const auto at = url.find("://");
  if (at == std::string_view::npos || at == 0) return false;
  for (char c : url.substr(0, at)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  const auto rest = url.substr(at + 3);
  return !rest.empty() && rest.front() != '/';
}

}  // namespace

std::string content_security_policy() {
  const std::string api(identity::API_ORIGIN);
  const std::string api_host = host_of(api);
  const std::string asset_scheme(platform::kAssetScheme);
  const std::string asset_local(platform::kAssetLocalhost);
  const std::string media_sources = "'self' " + asset_scheme + " " + asset_local +
                                    " https: http://localhost:8088 http://127.0.0.1:8088 data: blob:";
  // kAppScheme gets its colon here, while the asset and IPC schemes go in as they stand, so those
  // constants must already have the form of a policy source.
  const std::vector<std::string> directives = {
      "default-src 'self' " + std::string(platform::kAppScheme) + ": " + asset_scheme + " " + asset_local,
      "script-src 'self' https://www.youtube.com https://i.ytimg.com https://challenges.cloudflare.com",
      "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com",
      "font-src 'self' https://fonts.gstatic.com data:",
      "img-src " + media_sources,
      "media-src " + media_sources,
      "connect-src 'self' " + std::string(platform::kIpcScheme) + " " + std::string(platform::kIpcLocalhost) +
          " https://" + api_host + " https://" + std::string(kStagingHost) + " wss://" + api_host + " wss://" +
          std::string(kStagingHost) + " https://" + std::string(kReleasesHost) + " https://" +
          std::string(kMediaHost) +
          " http://localhost:8088 http://127.0.0.1:8088 http://localhost:8000 http://localhost:5173"
          " ws://localhost:8088 ws://localhost:5173",
      "frame-src 'self' https://www.youtube.com https://www.youtube-nocookie.com https://challenges.cloudflare.com",
      "object-src 'none'",
      "base-uri 'self'",
      "frame-ancestors 'none'",
  };
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i > 0) out += "; ";
    out += directives[i];
  }
  return out + ";";
}

platform::Icon default_window_icon() {
  // A ring in the product colour on a transparent square.
  platform::Icon icon{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Distances are taken from pixel centres. The middle of the image lies between columns 15
      // and 16, so dx runs from -15.5 to 15.5 and the circles come out symmetric.
      const double dx = x + 0.5 - 16.0;
      const double dy = y + 0.5 - 16.0;
      const double r = std::sqrt(dx * dx + dy * dy);
      double alpha = 0.0;
      if (r <= 15.0) alpha = 1.0;
      // The outermost unit of the radius fades out to smooth the edge: r = 14.25 gives alpha 0.75,
      // stored as 191.
      if (r > 14.0 && r <= 15.0) alpha = 15.0 - r;
      // The light area is a disc of radius 9.5 less a notch on the right, where dx > 2 and |dy| <
      // 4. The notch keeps the dark colour, and since it is not inner, it also escapes the
      // transparent centre below.
      const bool inner = r < 9.5 && !(dx > 2.0 && std::abs(dy) < 4.0);
      auto* px = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      if (inner && r < 6.0) alpha = 0.0;
      px[0] = inner ? 0xf4 : 0x1f;
      px[1] = inner ? 0xf1 : 0x5f;
      px[2] = inner ? 0xea : 0x5b;
      px[3] = static_cast<std::uint8_t>(alpha * 255.0);
    }
  }
  return icon;
}

Result<platform::AppConfig> generate_app_config(const assets::AssetTable& assets, crypto::RandomSource& random) {
  if (!parses_as_semver(kVersion)) return fail("invalid version `" + std::string(kVersion) + "`");
  if (!parses_as_url(kDevelopmentUrl)) return fail("invalid development URL `" + std::string(kDevelopmentUrl) + "`");

  platform::WindowConfig window;
  window.label = std::string(kMainWindow);
  window.entry = "index.html";
  window.title = std::string(kProductName);
  window.width = 1320;
  window.height = 860;
  window.min_width = 960;
  window.min_height = 640;

  platform::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(identity::BUNDLE_IDENTIFIER);
  config.windows.push_back(std::move(window));
  config.content_security_policy = content_security_policy();
  config.csp_exempt_directives = {"style-src"};
  config.deep_link_schemes = {std::string(identity::URL_SCHEME)};
  config.default_window_icon = default_window_icon();
  // The server is built from the record's own fields, so the policy and the exempt directives must
  // be set before this line.
  config.assets = std::make_shared<assets::EmbeddedAssetServer>(assets, config.content_security_policy,
                                                                config.csp_exempt_directives, random);
  return config;
}

}  // namespace corvenly::shell_commands
