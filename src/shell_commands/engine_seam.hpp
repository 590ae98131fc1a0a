#pragma once
// How start-up makes the one engine: on the store file, or in memory when
// the file cannot be used. The engine is handed back as application state
// of its own type, so the shell registers it without naming the type.
#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "platform/state_registry.hpp"

namespace corvenly::shell_commands {

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // The engine on the store file, or the store's error text.
  virtual Result<platform::AnyState> open_file(const std::filesystem::path& store_file) = 0;
  // An engine on a fresh in-memory store, or its error text.
  virtual Result<platform::AnyState> open_in_memory() = 0;
};

// Stands in for the engine until it is merged: it only checks that the
// store file can be opened for writing (created when missing).
struct StandInEngine {
  std::optional<std::filesystem::path> store_file;  // nullopt: in memory
};

class StandInEngineFactory final : public EngineFactory {
 public:
  Result<platform::AnyState> open_file(const std::filesystem::path& store_file) override;
  Result<platform::AnyState> open_in_memory() override;
};

// The program's factory: engine::DesktopEngine::new_file / new_in_memory
// with the real environment, registered as DesktopEngine.
class DesktopEngineFactory final : public EngineFactory {
 public:
  Result<platform::AnyState> open_file(const std::filesystem::path& store_file) override;
  Result<platform::AnyState> open_in_memory() override;
};

}  // namespace corvenly::shell_commands
