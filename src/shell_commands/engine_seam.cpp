#include "shell_commands/engine_seam.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "engine/desktop_engine.hpp"

namespace corvenly::shell_commands {

Result<platform::AnyState> StandInEngineFactory::open_file(const std::filesystem::path& store_file) {
  // O_CREAT makes a missing file but not a missing folder: an absent parent folder fails here.
  const int fd = ::open(store_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::string("unable to open database file: ") + std::strerror(errno));
  ::close(fd);
  return platform::make_state(std::make_shared<StandInEngine>(StandInEngine{store_file}), "DesktopEngine");
}

Result<platform::AnyState> StandInEngineFactory::open_in_memory() {
  return platform::make_state(std::make_shared<StandInEngine>(), "DesktopEngine");
}

namespace {

Result<platform::AnyState> as_state(Result<std::unique_ptr<engine::DesktopEngine>> made) {
  if (!made) return fail(std::move(made).error());
  return platform::make_state(std::shared_ptr<engine::DesktopEngine>(std::move(*made)), "DesktopEngine");
}

}  // namespace

Result<platform::AnyState> DesktopEngineFactory::open_file(const std::filesystem::path& store_file) {
  return as_state(engine::DesktopEngine::new_file(store_file));
}

Result<platform::AnyState> DesktopEngineFactory::open_in_memory() {
  return as_state(engine::DesktopEngine::new_in_memory());
}

}  // namespace corvenly::shell_commands
