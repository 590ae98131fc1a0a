#pragma once
// In-process stand-ins for the sign-in module's side effects.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "auth/authorize.hpp"
#include "auth/keychain.hpp"
#include "common/crypto.hpp"

namespace corvenly::testing {

// A keychain item in memory; each operation can be made to fail.
class MemoryKeychain final : public auth::Keychain {
 public:
  std::optional<std::string> item;
  std::optional<std::string> save_error, load_error, remove_error;
  int saves = 0, loads = 0, removes = 0;

  Result<void> save(std::string_view secret) override {
    ++saves;
    if (save_error) return fail(*save_error);
    item = std::string(secret);
    return ok();
  }
  Result<std::optional<std::string>> load() override {
    ++loads;
    if (load_error) return fail(*load_error);
    return item;
  }
  Result<void> remove() override {
    ++removes;
    if (remove_error) return fail(*remove_error);
    item.reset();
    return ok();
  }
};

// Records the URLs it is asked to open; fails when `error` is set.
class RecordingUrlOpener final : public auth::UrlOpener {
 public:
  std::vector<std::string> opened;
  std::optional<std::string> error;

  Result<void> open(const std::string& url) override {
    opened.push_back(url);
    if (error) return fail(*error);
    return ok();
  }
};

// Hands out 0, 1, 2, ... (mod 256) in draw order, or fails.
class CountingRandom final : public crypto::RandomSource {
 public:
  std::optional<std::string> error;
  std::uint8_t next = 0;
  int calls = 0;

  Result<void> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (error) return fail(*error);
    for (auto& b : out) b = next++;
    return ok();
  }
};

}  // namespace corvenly::testing
