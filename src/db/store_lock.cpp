#include "db/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace corvenly::db {
namespace {

// How often a wait for another open's rebuild looks at its stop flag.
constexpr std::chrono::milliseconds kWaitStep{20};

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<StoreLock> StoreLock::open(const std::filesystem::path& file) {
  // Read-write: where flock is emulated with record locks (NFS), an
  // exclusive one needs it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("open " + file.string()));
  return StoreLock(fd);
}

Result<bool> StoreLock::share(const std::atomic<bool>* stop) {
  // A blocking flock could not be stopped: try, then look at the flag.
  for (;;) {
    if (::flock(fd_.get(), LOCK_SH | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return fail(system_error("flock"));
    if (stop != nullptr && stop->load()) {
      (void)::flock(fd_.get(), LOCK_UN);
      return false;
    }
    std::this_thread::sleep_for(kWaitStep);
  }
}

Result<bool> StoreLock::try_alone() {
  if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) return fail(system_error("flock"));
  (void)::flock(fd_.get(), LOCK_UN);
  return false;
}

}  // namespace corvenly::db
