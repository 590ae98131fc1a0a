#pragma once
// The one crypto wrapper: SHA-256 (OpenSSL), Ed25519 strict verify, Base64
// and system random bytes (libsodium). Nothing else includes those libraries.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace corvenly::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal of SHA-256.
std::string sha256_hex(std::string_view data);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for streams and large files.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding { With, Without };

std::string base64_encode(std::span<const std::uint8_t> data, Base64Alphabet alphabet,
                          Base64Padding padding);
// Strict decode: characters outside the alphabet, or padding that the form
// does not allow, fail with "invalid base64".
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                                Base64Padding padding);

// Ed25519 detached verification in its strict form (RFC 8032, canonical S,
// small-order points refused).
bool ed25519_verify(std::span<const std::uint8_t, 64> signature,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 32> public_key);

// True when the 32 bytes are the canonical encoding of a curve point of prime
// order (small-order and mixed-order points refused).
bool ed25519_public_key_valid(std::span<const std::uint8_t, 32> public_key);

// BLAKE2b-512 (minisign's pre-hash), incremental.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const std::uint8_t> data);
  std::array<std::uint8_t, 64> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A source of random bytes; the system one fails rather than fall back to
// anything predictable.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

class SystemRandom final : public RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;
  static SystemRandom& instance();
};

}  // namespace corvenly::crypto
