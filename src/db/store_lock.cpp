#include "db/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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
  // Read-write where it can be: where flock is emulated with record locks
  // (NFS), an exclusive one needs it.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) return StoreLock(fd);
  if (errno != EACCES && errno != EPERM && errno != EROFS) return fail(system_error("open " + file.string()));
  // flock works on a descriptor open for reading: a file made read-only
  // (its mode, an immutable flag, a read-only mount) still locks.
  fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) return StoreLock(fd);
  if (errno != EACCES) return fail(system_error("open " + file.string()));
  // Not even readable (another user's, mode 000): it holds nothing, and the
  // store's folder is ours, so a new one takes its name. An instance that
  // still holds the old one has the store open, and a rebuild sees that by
  // its log.
  const std::filesystem::path fresh = file.string() + ".new";
  (void)::unlink(fresh.c_str());
  fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(system_error("open " + fresh.string()));
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    const std::string error = system_error("rename " + fresh.string());
    ::close(fd);
    (void)::unlink(fresh.c_str());
    return fail(error);
  }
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

std::optional<IntakeHold> IntakeHold::try_take(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0 && errno == EACCES) fd.reset(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return IntakeHold();
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return IntakeHold();
  }
  return IntakeHold(fd.release());
}

}  // namespace corvenly::db
