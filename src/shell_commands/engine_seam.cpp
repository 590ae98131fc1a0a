#include "shell_commands/engine_seam.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace corvenly::shell_commands {

Result<platform::AnyState> StandInEngineFactory::open_file(const std::filesystem::path& store_file) {
  const int fd = ::open(store_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::string("unable to open database file: ") + std::strerror(errno));
  ::close(fd);
  return platform::make_state(std::make_shared<StandInEngine>(StandInEngine{store_file}), "DesktopEngine");
}

Result<platform::AnyState> StandInEngineFactory::open_in_memory() {
  return platform::make_state(std::make_shared<StandInEngine>(), "DesktopEngine");
}

}  // namespace corvenly::shell_commands
