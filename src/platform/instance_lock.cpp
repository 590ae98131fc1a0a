#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace corvenly::platform {
namespace {

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr int kMaxAsideNames = 100;

}  // namespace

Result<void> move_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const std::string aside = path.string() + ".aside" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return ok();
    if (errno != EEXIST) return fail(system_error("rename " + path.string()));
  }
  return fail("rename " + path.string() + ": no free name beside it");
}

InstanceLock::InstanceLock(std::filesystem::path file) : path_(std::move(file)) {}

Result<bool> InstanceLock::try_take() {
  if (held_) return true;
  if (!fd_) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    UniqueFd fd(::open(path_.c_str(), kFlags, 0600));
    // flock needs no write access: a file made read-only still locks.
    if (fd.get() < 0 && errno == EACCES) fd.reset(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info{};
    if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) fd.reset();
    if (fd.get() < 0) {
      // A link, a folder or a pipe at the name: not ours to follow or wait
      // on, and a lock on it would not be the one every start takes.
      struct stat there{};
      if (::lstat(path_.c_str(), &there) != 0 || S_ISREG(there.st_mode)) {
        return fail(system_error("open " + path_.string()));
      }
      CORVENLY_TRY_VOID(move_aside(path_));
      fd.reset(::open(path_.c_str(), kFlags | O_EXCL, 0600));
      if (fd.get() < 0) return fail(system_error("open " + path_.string()));
    }
    fd_ = std::move(fd);
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return fail(system_error("flock " + path_.string()));
  }
  held_ = true;
  return true;
}

void InstanceLock::release() {
  fd_.reset();
  held_ = false;
}

}  // namespace corvenly::platform
