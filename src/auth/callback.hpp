#pragma once
// Checking the deep link that ends a browser sign-in. Pure: nothing here
// reads or changes state, so a refusal leaves the caller's attempt intact.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/pkce.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::auth {

inline constexpr std::string_view kUnsupportedCallback = "Unsupported deep-link callback URI";
inline constexpr std::string_view kCallbackMissingQuery =
    "Deep-link callback is missing query parameters";
inline constexpr std::string_view kCallbackMissingCode =
    "Deep-link callback missing authorization code";
inline constexpr std::string_view kCallbackMissingState = "Deep-link callback missing PKCE state";
inline constexpr std::string_view kNoPendingAttempt = "No pending desktop sign-in attempt found";
inline constexpr std::string_view kStateMismatch = "PKCE state mismatch on auth callback";
inline constexpr std::string_view kAttemptExpired =
    "Desktop sign-in attempt expired; please sign in again";
// An attempt is valid for this long after its creation, the bound included.
inline constexpr std::int64_t kAttemptLifetimeMs = 600'000;

struct CallbackParams {
  std::string code;
  std::string state;

  bool operator==(const CallbackParams&) const = default;
};

// What the page needs for its code exchange. Holds the verifier: never log.
struct VerifiedPkceExchangePayload {
  std::string code;
  std::string code_verifier;
  std::string redirect_uri;
  std::string api_origin;

  bool operator==(const VerifiedPkceExchangePayload&) const = default;
};
json::OrderedJson to_json_value(const VerifiedPkceExchangePayload& payload);
std::string to_json(const VerifiedPkceExchangePayload& payload);

// The trimmed URL must start with `prefix` (byte for byte) and then "?" or
// "/?". Query values are decoded and trimmed; blank ones are ignored and
// the last non-blank one wins. Errors, in order: kUnsupportedCallback,
// kCallbackMissingQuery, "Auth0 login failed ({error}): {description}",
// kCallbackMissingCode, kCallbackMissingState.
Result<CallbackParams> parse_deep_link_callback_for(std::string_view url, std::string_view prefix);

// Parses against kCallbackPrefix (its errors first), then kNoPendingAttempt,
// kStateMismatch, and kAttemptExpired when now - created_at_ms (saturating)
// exceeds kAttemptLifetimeMs. Only reads the attempt.
Result<VerifiedPkceExchangePayload> verify_deep_link_against_attempt(
    std::string_view url, const std::optional<PkceAuthAttempt>& attempt, std::int64_t now_ms);

}  // namespace corvenly::auth
