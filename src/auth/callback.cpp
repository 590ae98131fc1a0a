/*
 * Turns the deep link that ends a browser sign-in into the data for the code exchange, or into an
 * error. parse_deep_link_callback_for extracts code and state from the query, and
 * verify_deep_link_against_attempt compares them with the pending attempt and its age. Only the
 * code is taken from the link; verifier, redirect URI and API origin are copied from the attempt.
 */
#include "auth/callback.hpp"

#include <limits>

#include "common/text.hpp"

namespace corvenly::auth {
namespace {

// Clamps instead of overflowing, which would be undefined for signed integers. With a = 0 and b =
// INT64_MIN the true result is one above the maximum, so the maximum is returned.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace

// The JSON contains the code verifier, so it needs the same care as the payload: keep it out of
// logs.
json::OrderedJson to_json_value(const VerifiedPkceExchangePayload& payload) {
  json::OrderedJson out = json::OrderedJson::object();
  out["code"] = payload.code;
  out["code_verifier"] = payload.code_verifier;
  out["redirect_uri"] = payload.redirect_uri;
  out["api_origin"] = payload.api_origin;
  return out;
}

std::string to_json(const VerifiedPkceExchangePayload& payload) {
  return json::dump(to_json_value(payload));
}

Result<CallbackParams> parse_deep_link_callback_for(std::string_view url,
                                                    std::string_view prefix) {
  const auto trimmed = text::trim(url);
  if (!trimmed.starts_with(prefix)) return fail(std::string(kUnsupportedCallback));
  auto rest = trimmed.substr(prefix.size());
  // Requiring the query right after the prefix also refuses longer paths that merely begin with
  // it, such as the prefix followed by "x?code=1".
  if (rest.starts_with("/?")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("?")) {
    rest.remove_prefix(1);
  } else {
    return fail(std::string(kCallbackMissingQuery));
  }
  const auto query = rest.substr(0, rest.find('#'));

  std::optional<std::string> code, state, error, description;
  std::size_t start = 0;
  while (start <= query.size()) {
    const auto end = std::min(query.find('&', start), query.size());
    // The query is split before anything is decoded, so an encoded "%26" or "%3D" stays part of
    // its value. Only the first "=" separates: "code=a=b" gives "a=b".
    const auto piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    const auto key = url_decode_component(piece.substr(0, eq));
    const auto raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    const auto decoded = url_decode_component(raw_value);
    const auto value = text::trim(decoded);
    // Skipping blanks here means a later "code=" cannot erase a code already found, and a key
    // without "=" has no effect.
    if (value.empty()) continue;
    if (key == "code") {
      code = std::string(value);
    } else if (key == "state") {
      state = std::string(value);
    } else if (key == "error") {
      error = std::string(value);
    } else if (key == "error_description") {
      description = std::string(value);
    }
  }

  // An error outranks a code in the same link. A description without an error is ignored.
  if (error) {
    return fail("Auth0 login failed (" + *error +
                "): " + description.value_or("Authentication was cancelled"));
  }
  if (!code) return fail(std::string(kCallbackMissingCode));
  if (!state) return fail(std::string(kCallbackMissingState));
  return CallbackParams{std::move(*code), std::move(*state)};
}

Result<VerifiedPkceExchangePayload> verify_deep_link_against_attempt(
    std::string_view url, const std::optional<PkceAuthAttempt>& attempt, std::int64_t now_ms) {
  auto params = CORVENLY_TRY(parse_deep_link_callback_for(url, kCallbackPrefix));
  if (!attempt) return fail(std::string(kNoPendingAttempt));
  // State is compared before age, so a link from another attempt is reported as a mismatch even
  // when the pending one has expired.
  if (params.state != attempt->state) return fail(std::string(kStateMismatch));
  // An age of exactly 600000 ms still passes; 600001 is refused.
  if (saturating_sub(now_ms, attempt->created_at_ms) > kAttemptLifetimeMs) {
    return fail(std::string(kAttemptExpired));
  }
  return VerifiedPkceExchangePayload{std::move(params.code), attempt->code_verifier,
                                     attempt->redirect_uri, attempt->api_origin};
}

}  // namespace corvenly::auth
