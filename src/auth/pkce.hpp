#pragma once
// Sign-in building blocks: random bytes, the module's one Base64 form, URL
// query coding and the PKCE attempt. Everything here is pure or takes its
// randomness from an injected source; all of it may run on any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/crypto.hpp"
#include "common/json_record.hpp"
#include "common/result.hpp"

namespace corvenly::auth {

// The deep-link prefix of sign-in callbacks (the URL scheme followed by
// "://auth-callback").
inline constexpr std::string_view kCallbackPrefix = "corvenly://auth-callback";

// Fills every byte from the system generator. A generator failure is an
// error; nothing predictable ever takes the place of random bytes. An empty
// buffer reads nothing and succeeds.
Result<void> fill_random_bytes(std::span<std::uint8_t> buffer,
                               crypto::RandomSource& random = crypto::SystemRandom::instance());

// URL-safe alphabet without padding. Decoding refuses "=", characters
// outside the alphabet and non-zero unused low bits ("invalid base64").
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// Percent-encoding of one query value, byte by byte: letters, digits and
// "-._~" stay, every other byte becomes "%XX" (upper-case; space is "%20").
std::string url_encode_component(std::string_view text);
// "%XX" (either case) becomes its byte, a "%" not followed by two hex digits
// stays, "+" becomes a space; the bytes are then read as lossy UTF-8.
// Never fails.
std::string url_decode_component(std::string_view text);

// Base64url(SHA-256(verifier)): 43 characters.
std::string compute_s256_challenge(std::string_view verifier);

struct PkceAuthAttempt {
  std::string state;           // 16 random bytes, 22 characters
  std::string code_verifier;   // 32 random bytes, 43 characters
  std::string code_challenge;  // S256 of the verifier
  std::string redirect_uri;
  std::string api_origin;      // never empty, no trailing "/"
  std::optional<std::string> connection;  // never blank when present
  std::int64_t created_at_ms = 0;

  bool operator==(const PkceAuthAttempt&) const = default;
};

// The build's endpoints that an attempt falls back on or carries.
struct AttemptEndpoints {
  std::string api_origin;     // used when the caller's origin is blank
  std::string signed_in_url;  // the redirect URI; blank gives kCallbackPrefix
};
// identity::API_ORIGIN and identity::SIGNED_IN_URL.
AttemptEndpoints build_endpoints();

// A new attempt: the verifier is the first draw (32 bytes), the state the
// second (16 bytes). The origin is trimmed and loses every trailing "/";
// a blank connection is absent. Fails only when the generator fails.
Result<PkceAuthAttempt> generate_pkce_attempt(
    std::string_view api_origin, const std::optional<std::string>& connection,
    std::int64_t created_at_ms, crypto::RandomSource& random = crypto::SystemRandom::instance(),
    const AttemptEndpoints& endpoints = build_endpoints());

// The compact JSON form kept in the setting "pending_pkce" (keys in field
// order, "connection" null when absent). Holds the verifier: never log it.
json::OrderedJson to_json_value(const PkceAuthAttempt& attempt);
std::string to_json(const PkceAuthAttempt& attempt);
// Reads the object form, or an array of exactly seven values in field order.
// Unknown keys are ignored; errors are the JSON reader's texts ("missing
// field `state`", "duplicate field `state`", type and range errors).
Result<PkceAuthAttempt> attempt_from_json(std::string_view text);

}  // namespace corvenly::auth
