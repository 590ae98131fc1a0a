#pragma once
// In-process stand-ins for the sign-in module's side effects.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "auth/authorize.hpp"
#include "auth/keychain.hpp"
#include "common/crypto.hpp"
#include "support/files.hpp"

namespace corvenly::testing {

// A keychain item in memory; each operation can be made to fail.
class MemoryKeychain final : public auth::Keychain {
 public:
  std::optional<std::string> item;
  std::optional<std::string> save_error, load_error, remove_error;
  // Runs first in every remove(): a keyring that does not answer (an unlock
  // prompt nobody answers) until the test lets it.
  std::function<void()> on_remove;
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
    if (on_remove) on_remove();
    if (remove_error) return fail(*remove_error);
    item.reset();
    return ok();
  }
};

// A keychain item kept in a file, so that it outlives a process the crash
// tests kill; the process can be made to die by SIGKILL just before or just
// after the item is removed or saved.
class FileKeychain final : public auth::Keychain {
 public:
  explicit FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}
  bool die_before_remove = false, die_after_remove = false;
  bool die_before_save = false, die_after_save = false;

  bool has_item() const { return std::filesystem::exists(file_); }
  Result<void> save(std::string_view secret) override {
    if (die_before_save) ::raise(SIGKILL);
    write_file(file_, secret);
    if (die_after_save) ::raise(SIGKILL);
    return ok();
  }
  Result<std::optional<std::string>> load() override {
    if (!has_item()) return std::optional<std::string>{};
    return std::optional<std::string>(read_file(file_));
  }
  Result<void> remove() override {
    if (die_before_remove) ::raise(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
    if (die_after_remove) ::raise(SIGKILL);
    return ok();
  }

 private:
  std::filesystem::path file_;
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
