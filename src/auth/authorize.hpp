#pragma once
// The identity provider's authorize URL and the hand-over to the system
// browser. Pure apart from the opener, which starts one tool and waits.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/pkce.hpp"
#include "common/json_record.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "common/tool_paths.hpp"

namespace corvenly::auth {

inline constexpr std::string_view kDomainAndClientRequired =
    "Auth0 domain and client_id are required";
inline constexpr std::string_view kDomainNotHostName =
    "Auth0 domain must be a host name with an optional port";
inline constexpr std::string_view kRefusedNonHttps =
    "Refusing to open non-HTTPS URL in system browser";
inline constexpr std::string_view kOpenerNonZero = "macOS /usr/bin/open returned non-zero status";

// What a start of sign-in answers the page; carries no verifier.
struct StartPkceResponse {
  std::string authorize_url;
  std::string state;
  std::string code_challenge;
  std::string redirect_uri;
  bool opened_system_browser = false;

  bool operator==(const StartPkceResponse&) const = default;
};
json::OrderedJson to_json_value(const StartPkceResponse& response);
std::string to_json(const StartPkceResponse& response);

// The domain is trimmed, loses leading "https://" then "http://" prefixes
// and trailing "/", and must then be a host name (letters, digits, dots,
// hyphens) with an optional port; the client id is trimmed. Errors:
// kDomainAndClientRequired when either is empty, kDomainNotHostName.
// Reads the attempt's state, challenge, redirect URI and connection.
Result<std::string> build_auth0_authorize_url(std::string_view domain, std::string_view client_id,
                                              const PkceAuthAttempt& attempt,
                                              const std::optional<std::string>& screen_hint);

// Told, on a thread of the opener's, when the handler failed after the call
// had already answered that it handed the URL over; the error's text.
using LateFailure = std::function<void(std::string error)>;

// Starts the system's URL handler on one URL and waits until it has handed
// the URL over.
class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The system's error text when the tool cannot start; kOpenerNonZero when
  // it ends with any other status than success, and to `late` when it does
  // so after the call has answered.
  virtual Result<void> open(const std::string& url, LateFailure late) = 0;
  Result<void> open(const std::string& url) { return open(url, {}); }
};

// xdg-open (or a stand-in at tool_path) with the URL as its only argument;
// its output goes to our own streams, since the browser it starts may
// outlive it. Still running after tools::kXdgOpenHandedOver (a browser it
// keeps in the foreground), it has handed over: the runner keeps it, ends
// it at its deadline or at quit, and the call succeeds then; should it fail
// by itself afterwards, `late` is told.
class XdgUrlOpener final : public UrlOpener {
 public:
  explicit XdgUrlOpener(std::string tool_path = std::string(tools::kXdgOpen),
                        process::Runner& runner = process::SystemRunner::instance(),
                        process::Limits limits = tools::kXdgOpenLimits);
  using UrlOpener::open;
  Result<void> open(const std::string& url, LateFailure late) override;

 private:
  std::string tool_path_;
  process::Runner& runner_;
  process::Limits limits_;
};

// The process-wide opener on tools::kXdgOpen.
UrlOpener& system_url_opener();

// True for "https://..." and for "http://localhost:<port>" followed by the
// end, "/", "?" or "#"; exact, case-sensitive, untrimmed.
bool is_openable_in_browser(std::string_view url);

// Refuses other URLs with kRefusedNonHttps before anything starts; then
// the opener's outcome.
Result<void> open_url_in_system_browser(std::string_view url,
                                        UrlOpener& opener = system_url_opener(), LateFailure late = {});

}  // namespace corvenly::auth
