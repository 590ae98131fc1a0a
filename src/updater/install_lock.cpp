/*
 * Takes an exclusive flock on a folder's own descriptor and hands that descriptor to an
 * InstallLock, which keeps the lock while it lives. take retries until a deadline, take_if_free
 * asks once; both open the folder and try the lock through the same two helpers.
 */
#include "updater/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace corvenly::updater {
namespace {

UniqueFd open_folder(const std::filesystem::path& folder) {
  return UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// On false, errno still holds flock's reason, which take reads; a signal's EINTR is retried here
// and not reported.
bool lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

Result<InstallLock> InstallLock::take(const std::filesystem::path& folder, std::chrono::milliseconds wait) {
  UniqueFd fd = open_folder(folder);
  if (!fd) return fail(folder.string() + ": " + std::strerror(errno));
  // flock has no timeout: the lock is asked for again every few
  // milliseconds until the wait is over.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!lock_now(fd.get())) {
    if (errno != EWOULDBLOCK) return fail(folder.string() + ": " + std::strerror(errno));
    // Checked after an attempt, so a wait of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail("Another Corvenly is installing an update in " + folder.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return InstallLock(std::move(fd));
}

std::optional<InstallLock> InstallLock::take_if_free(const std::filesystem::path& folder) {
  UniqueFd fd = open_folder(folder);
  if (!fd || !lock_now(fd.get())) return std::nullopt;
  return InstallLock(std::move(fd));
}

}  // namespace corvenly::updater
