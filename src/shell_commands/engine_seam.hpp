#pragma once
// How start-up makes the one engine: on the store file, or in memory when
// the file cannot be used. The engine is handed back as application state
// of its own type, so the shell registers it without naming the type.
#include <filesystem>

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

}  // namespace corvenly::shell_commands
