/*
 * Builds the sign-in URL for the identity provider and hands URLs to the system browser. The two
 * halves do not call each other: a caller takes the URL from build_auth0_authorize_url and passes
 * it to open_url_in_system_browser, which checks it before an opener starts a process.
 * User-supplied parts of the URL are either percent-encoded or, for the domain, restricted to host
 * characters and a port.
 */
#include "auth/authorize.hpp"

#include "common/text.hpp"

namespace corvenly::auth {
namespace {

constexpr std::string_view kScope = "openid profile email";

// Removes repeated prefixes, not just one. The prefix must not be empty, or the loop would never
// end.
std::string_view strip_prefixes(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-';
}

// host[:port], port 1..65535.
bool is_host_with_port(std::string_view s) {
  // The split is at the first colon, so whatever follows must be a port: "a:1:2" is refused
  // because ":" is not a digit.
  const auto colon = s.find(':');
  const auto host = s.substr(0, colon);
  if (host.empty()) return false;
  for (const char c : host) {
    if (!is_host_char(c)) return false;
  }
  if (colon == std::string_view::npos) return true;
  const auto port = s.substr(colon + 1);
  // At most five digits keeps value at 99999 or below, so the sum cannot overflow before the range
  // check.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

}  // namespace

json::OrderedJson to_json_value(const StartPkceResponse& response) {
  json::OrderedJson out = json::OrderedJson::object();
  out["authorize_url"] = response.authorize_url;
  out["state"] = response.state;
  out["code_challenge"] = response.code_challenge;
  out["redirect_uri"] = response.redirect_uri;
  out["opened_system_browser"] = response.opened_system_browser;
  return out;
}

std::string to_json(const StartPkceResponse& response) {
  return json::dump(to_json_value(response));
}

Result<std::string> build_auth0_authorize_url(std::string_view domain, std::string_view client_id,
                                              const PkceAuthAttempt& attempt,
                                              const std::optional<std::string>& screen_hint) {
  auto host = strip_prefixes(strip_prefixes(text::trim(domain), "https://"), "http://");
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  const auto client = text::trim(client_id);
  if (host.empty() || client.empty()) return fail(std::string(kDomainAndClientRequired));
  // The domain goes into the URL unencoded, so it must not be able to
  // carry user info, a path or another host.
  if (!is_host_with_port(host)) return fail(std::string(kDomainNotHostName));

  std::string url = "https://";
  url += host;
  url += "/authorize?response_type=code&client_id=";
  url += url_encode_component(client);
  url += "&redirect_uri=";
  url += url_encode_component(attempt.redirect_uri);
  url += "&scope=";
  url += url_encode_component(kScope);
  url += "&code_challenge=";
  url += url_encode_component(attempt.code_challenge);
  // S256 tells the provider that the challenge is a hash of the verifier. The verifier itself
  // stays out of the URL, and the state is sent so that the callback can be matched to this
  // attempt.
  url += "&code_challenge_method=S256&state=";
  url += url_encode_component(attempt.state);
  // A blank connection is left out altogether, not sent as an empty parameter; the screen hint is
  // treated alike.
  if (attempt.connection && !text::is_blank(*attempt.connection)) {
    url += "&connection=";
    url += url_encode_component(text::trim(*attempt.connection));
  }
  if (screen_hint && !text::is_blank(*screen_hint)) {
    url += "&screen_hint=";
    url += url_encode_component(text::trim(*screen_hint));
  }
  return url;
}

XdgUrlOpener::XdgUrlOpener(std::string tool_path, process::Runner& runner, process::Limits limits)
    : tool_path_(std::move(tool_path)), runner_(runner), limits_(limits) {}

Result<void> XdgUrlOpener::open(const std::string& url, LateFailure late) {
  process::Spec spec;
  spec.program = tool_path_;
  spec.args = {url};
  spec.inherit_output = true;
  spec.handed_over_after = tools::kXdgOpenHandedOver;
  spec.limits = limits_;
  // The callback is set only when there is someone to tell, because calling an empty std::function
  // throws. The lambda owns late, since it can run after this call has returned.
  if (late) {
    // One that fails after the wait has not handed the URL over after all.
    spec.after_handover = [late = std::move(late)](const process::Output& out) {
      if (!out.success()) late(std::string(kOpenerNonZero));
    };
  }
  const auto out = CORVENLY_TRY(runner_.run(spec));
  // A tool still running at the hand-over has no successful exit to show yet, so handed_over is
  // tested first and counts as success.
  if (!out.handed_over && !out.success()) return fail(std::string(kOpenerNonZero));
  return ok();
}

UrlOpener& system_url_opener() {
  // Built on the first call and shared from then on; C++ makes this initialization thread-safe.
  static XdgUrlOpener opener;
  return opener;
}

bool is_openable_in_browser(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view kLocal = "http://localhost:";
  if (!url.starts_with(kLocal)) return false;
  // A port must follow: "http://localhost:@elsewhere/" names another host.
  auto rest = url.substr(kLocal.size());
  std::size_t digits = 0;
  while (digits < rest.size() && is_digit(rest[digits])) ++digits;
  if (digits == 0) return false;
  rest.remove_prefix(digits);
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Result<void> open_url_in_system_browser(std::string_view url, UrlOpener& opener, LateFailure late) {
  if (!is_openable_in_browser(url)) return fail(std::string(kRefusedNonHttps));
  return opener.open(std::string(url), std::move(late));
}

}  // namespace corvenly::auth
