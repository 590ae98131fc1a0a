/*
 * Puts OpenSSL's SHA-256, libsodium's Base64, Ed25519 and BLAKE2b, and the kernel's random bytes
 * behind small functions and classes. The two incremental hashers own their library state: the
 * constructor starts it, update may be called repeatedly, and finish ends it. Functions that use
 * libsodium first go through sodium_ready, which initialises the library once for the process.
 */
#include "common/crypto.hpp"

#include <openssl/evp.h>
#include <sodium.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace corvenly::crypto {
namespace {

bool sodium_ready() {
  // sodium_init gives 1 when the library was already set up, so only a negative result is a
  // failure. The static runs it once even with several threads, and keeps a failure for good.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

int sodium_variant(Base64Alphabet alphabet, Base64Padding padding) {
  if (alphabet == Base64Alphabet::Standard) {
    return padding == Base64Padding::With ? sodium_base64_VARIANT_ORIGINAL
                                          : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  }
  return padding == Base64Padding::With ? sodium_base64_VARIANT_URLSAFE
                                        : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
  // Freeing a null context is allowed, so a State whose ctx was never set can still be destroyed.
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}
void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->ctx, data.data(), data.size());
}
// Call once, after the last update: finalising closes the context, and nothing here starts it
// again.
Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(state_->ctx, out.data(), &len);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Sha256Digest sha256(std::string_view data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    // The high half goes first, so 0x0A becomes "0a".
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256(data)); }

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet,
                          Base64Padding padding) {
  sodium_ready();
  const int variant = sodium_variant(alphabet, padding);
  // The length includes the closing zero byte, which the resize below cuts off. One byte without
  // padding needs 3 here and leaves 2 characters.
  std::string out(sodium_base64_encoded_len(data.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data.data(), data.size(), variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding) {
  sodium_ready();
  // Each 4 characters give 3 bytes; the extra 3 cover an incomplete last group and keep the buffer
  // non-empty for empty text. 43 characters get 33 bytes of room for the 32 they hold.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character and still reports
  // success. Comparing end with the end of the text is what refuses trailing characters.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_variant(alphabet, padding)) != 0 ||
      end != text.data() + text.size()) {
    return fail("invalid base64");
  }
  out.resize(len);
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 32> public_key) {
  // Without a working library no signature is accepted.
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

bool ed25519_public_key_valid(std::span<const std::uint8_t, 32> public_key) {
  if (!sodium_ready()) return false;
  // Stricter than a length check: the bytes must be the canonical form of a curve point in the
  // main subgroup and not of small order.
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

struct Blake2b512::State {
  crypto_generichash_blake2b_state st;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
  sodium_ready();
  // No key is used. The output length of 64 is fixed here and must equal the size of the array in
  // finish.
  crypto_generichash_blake2b_init(&state_->st, nullptr, 0, 64);
}
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> data) {
  crypto_generichash_blake2b_update(&state_->st, data.data(), data.size());
}

// Call once; the library's state cannot take more data afterwards.
std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_blake2b_final(&state_->st, out.data(), out.size());
  return out;
}

Result<void> SystemRandom::fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The kernel may deliver fewer bytes than asked for, so the loop continues behind those
    // already filled.
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal that interrupts the wait is no failure; the same remainder is asked for again.
      // After any other error the buffer may be partly filled and must not be used.
      if (errno == EINTR) continue;
      return fail(std::string("random bytes unavailable: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

SystemRandom& SystemRandom::instance() {
  static SystemRandom random;
  return random;
}

}  // namespace corvenly::crypto
