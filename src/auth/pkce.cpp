/*
 * Builds a sign-in attempt from random bytes, a SHA-256 challenge and tidied endpoint texts, and
 * writes and reads it as JSON. Generation draws bytes, turns each draw into Base64url text and
 * derives the challenge from the verifier's text. Reading checks field presence and types only; it
 * does not repeat the trimming or compare the challenge with the verifier. The URL coding
 * functions work apart from the attempt. Nothing is kept between calls but the constant JSON
 * shape.
 */
#include "auth/pkce.hpp"

#include <array>

#include "auth/record_fields.hpp"
#include "common/json_record.hpp"
#include "common/text.hpp"
#include "identity/identity.hpp"

namespace corvenly::auth {
namespace {

using crypto::Base64Alphabet;
using crypto::Base64Padding;

// Takes an unsigned byte and fixed ASCII ranges, so the result does not depend on the locale and
// bytes from 0x80 up are escaped.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// 'f' and 'F' both give 15; -1 marks a non-digit, because 0 is a valid value.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The result is a view into s, valid only as long as its text. "host//" gives "host", and "///"
// gives an empty view.
std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

Result<void> fill_random_bytes(std::span<std::uint8_t> buffer, crypto::RandomSource& random) {
  if (buffer.empty()) return ok();
  return random.fill(buffer);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) {
  return crypto::base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Without);
}

// The length comes from the view, so zero bytes inside the text are encoded like others.
std::string base64url_encode(std::string_view bytes) {
  return base64url_encode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return crypto::base64_decode(text, Base64Alphabet::UrlSafe, Base64Padding::Without);
}

std::string url_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the cast, a byte above 0x7F could be negative where char is signed, and c >> 4 would
    // index before the table. 0xE9 takes digits 14 and 9 and becomes "%E9".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string url_decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the "%". Since i is below the size, the subtraction cannot wrap;
    // a final "%4" is copied as it stands.
    if (c == '%' && text.size() - i >= 3) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2B" gives 2 and 11, so byte 0x2B, a "+". Pushing it here and continuing keeps it from
        // becoming a space below. The skip of two plus the loop's own step passes the whole
        // escape.
        bytes.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(c == '+' ? ' ' : c);
  }
  // UTF-8 is read only after all escapes are undone, because one character may be spread over
  // several, as in "%C3%A9".
  return text::lossy_utf8(bytes);
}

std::string compute_s256_challenge(std::string_view verifier) {
  // The hash covers the verifier's characters, not the random bytes behind them, as S256 requires.
  // The 32-byte digest is 256 bits, which at 6 bits a character makes 43.
  const auto digest = crypto::sha256(verifier);
  return base64url_encode(std::span<const std::uint8_t>(digest));
}

// The prefix is a literal while the scheme comes from identity; changing one without the other
// stops the build here.
static_assert(kCallbackPrefix.starts_with(identity::URL_SCHEME) &&
              kCallbackPrefix.substr(identity::URL_SCHEME.size()) == "://auth-callback");

AttemptEndpoints build_endpoints() {
  return AttemptEndpoints{std::string(identity::API_ORIGIN), std::string(identity::SIGNED_IN_URL)};
}

Result<PkceAuthAttempt> generate_pkce_attempt(std::string_view api_origin,
                                              const std::optional<std::string>& connection,
                                              std::int64_t created_at_ms,
                                              crypto::RandomSource& random,
                                              const AttemptEndpoints& endpoints) {
  std::array<std::uint8_t, 32> verifier_bytes{};
  std::array<std::uint8_t, 16> state_bytes{};
  // A failed draw returns at once, so no attempt is ever built on the zeroed array. A source that
  // replays fixed bytes must supply these 32 before the 16 of the state.
  CORVENLY_TRY_VOID(fill_random_bytes(verifier_bytes, random));
  PkceAuthAttempt attempt;
  attempt.code_verifier = base64url_encode(std::span<const std::uint8_t>(verifier_bytes));
  attempt.code_challenge = compute_s256_challenge(attempt.code_verifier);
  CORVENLY_TRY_VOID(fill_random_bytes(state_bytes, random));
  attempt.state = base64url_encode(std::span<const std::uint8_t>(state_bytes));

  // Trimming comes first, so a space after the last "/" does not shield it: " host/ " becomes
  // "host/" and then "host". An origin of slashes alone ends empty and takes the fallback.
  const auto origin = strip_trailing_slashes(text::trim(api_origin));
  attempt.api_origin = origin.empty() ? endpoints.api_origin : std::string(origin);

  // Only outer whitespace goes; unlike the origin, the redirect keeps a trailing "/".
  const auto redirect = text::trim(endpoints.signed_in_url);
  attempt.redirect_uri = redirect.empty() ? std::string(kCallbackPrefix) : std::string(redirect);

  if (connection && !text::is_blank(*connection)) {
    attempt.connection = std::string(text::trim(*connection));
  }
  attempt.created_at_ms = created_at_ms;
  return attempt;
}

json::OrderedJson to_json_value(const PkceAuthAttempt& attempt) {
  // The object keeps insertion order, so these assignments fix the written order. It matches the
  // positions attempt_from_json uses for the array form.
  json::OrderedJson out = json::OrderedJson::object();
  out["state"] = attempt.state;
  out["code_verifier"] = attempt.code_verifier;
  out["code_challenge"] = attempt.code_challenge;
  out["redirect_uri"] = attempt.redirect_uri;
  out["api_origin"] = attempt.api_origin;
  out["connection"] = json::optional_to_json(attempt.connection);
  out["created_at_ms"] = attempt.created_at_ms;
  return out;
}

std::string to_json(const PkceAuthAttempt& attempt) { return json::dump(to_json_value(attempt)); }

Result<PkceAuthAttempt> attempt_from_json(std::string_view text) {
  static constexpr std::string_view kExpecting = "struct PkceAuthAttempt";
  static constexpr std::size_t kFields = 7;
  // Built once, on the first call. It names the keys that the parser refuses when they are given
  // twice.
  static const json::Shape shape =
      json::Shape::record({{"state"}, {"code_verifier"}, {"code_challenge"}, {"redirect_uri"},
                           {"api_origin"}, {"connection"}, {"created_at_ms"}});
  const auto parsed = CORVENLY_TRY(json::parse(text, shape));
  const auto view = CORVENLY_TRY(detail::View::open(parsed, kExpecting));
  if (view.is_array() && view.array_size() != kFields) {
    return fail(json::invalid_length(view.array_size(), "struct PkceAuthAttempt with 7 elements"));
  }
  // Type errors of present fields come first, then the first missing field.
  std::optional<std::string> missing;
  auto text_field = [&](std::string_view key, std::size_t position,
                        std::string& out) -> Result<void> {
    const auto* value = view.get(key, position);
    if (value == nullptr) {
      // An absent key is noted and reported as success so that reading goes on. With "state"
      // absent and "api_origin" a number, the caller gets the type error, not the missing field.
      if (!missing) missing = std::string(key);
      return ok();
    }
    out = CORVENLY_TRY(json::read_string(*value));
    return ok();
  };
  PkceAuthAttempt attempt;
  CORVENLY_TRY_VOID(text_field("state", 0, attempt.state));
  CORVENLY_TRY_VOID(text_field("code_verifier", 1, attempt.code_verifier));
  CORVENLY_TRY_VOID(text_field("code_challenge", 2, attempt.code_challenge));
  CORVENLY_TRY_VOID(text_field("redirect_uri", 3, attempt.redirect_uri));
  CORVENLY_TRY_VOID(text_field("api_origin", 4, attempt.api_origin));
  // An absent connection is valid, so it never sets missing.
  attempt.connection = CORVENLY_TRY(detail::optional_string(view, "connection", 5));
  const auto* created = view.get("created_at_ms", 6);
  if (created == nullptr) {
    if (!missing) missing = "created_at_ms";
  } else {
    attempt.created_at_ms = CORVENLY_TRY(json::read_i64(*created));
  }
  // Must come before the return: until here an absent field is only an empty string or 0 in the
  // attempt.
  if (missing) return fail(json::missing_field(*missing));
  return attempt;
}

}  // namespace corvenly::auth
