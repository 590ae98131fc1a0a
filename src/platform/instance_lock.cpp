#include "platform/instance_lock.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace corvenly::platform {
namespace {

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

constexpr int kMaxAsideNames = 100;
constexpr int kLockFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// The folder's lock is held only while something is moved aside and a file
// made: a start that holds it longer has stopped, and the others give up.
constexpr std::chrono::milliseconds kFolderLockWait{2000};

// The regular file at `path`, opened without following a link or waiting on
// a pipe; none (errno set, or 0 for something that is not a regular file).
UniqueFd open_lock_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kLockFlags, 0600));
  // flock needs no write access: a file made read-only (its mode, an
  // immutable flag, a read-only mount) still locks.
  if (fd.get() < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  struct stat info{};
  if (fd.get() >= 0 && (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))) {
    fd.reset();
    errno = 0;
  }
  return fd;
}

// Something at `path` that is not a regular file: not ours to follow or
// wait on, and a lock on it would not be the one every start takes.
bool something_else_at(const std::filesystem::path& path) {
  struct stat there{};
  return ::lstat(path.c_str(), &there) == 0 && !S_ISREG(there.st_mode);
}

}  // namespace

Result<void> move_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const std::string aside = path.string() + ".aside" + (n == 1 ? std::string() : "-" + std::to_string(n));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return ok();
    if (errno != EEXIST) return fail(system_error("rename " + path.string()));
  }
  return fail("rename " + path.string() + ": no free name beside it");
}

std::optional<AbstractAddress> abstract_name_beside(const std::filesystem::path& file) {
  struct stat folder{};
  if (::stat(file.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
  const std::string name = "corvenly-desktop/" + std::to_string(::geteuid()) + "/" + std::to_string(folder.st_dev) +
                           ":" + std::to_string(folder.st_ino) + "/" + file.filename().string();
  AbstractAddress out;
  out.address.sun_family = AF_UNIX;
  // A leading NUL, then the name, without a terminator: the size says where
  // it ends.
  if (name.size() + 1 > sizeof out.address.sun_path) return std::nullopt;
  std::memcpy(out.address.sun_path + 1, name.data(), name.size());
  out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  return out;
}

InstanceLock::InstanceLock(std::filesystem::path file) : path_(std::move(file)) {}

Result<bool> InstanceLock::try_take() {
  if (held_) return true;
  auto on_file = take_file();
  if (on_file) return on_file;
  // No lock to be had on the file here: every start on this folder meets
  // the same failure, and the same name instead.
  auto on_name = take_abstract_name();
  if (on_name) return on_name;
  return fail(on_file.error() + "; " + on_name.error());
}

Result<bool> InstanceLock::take_file() {
  if (!fd_) {
    UniqueFd fd;
    int opened = 0;
    for (int tries = 0; tries < 4; ++tries) {
      fd = open_lock_file(path_);
      opened = errno;
      if (fd.get() >= 0) break;
      // Nothing there, or a regular file, after all: a start that holds
      // the folder's lock moved something aside meanwhile, and the file it
      // makes is the lock.
      if (!something_else_at(path_)) continue;
      // Moving it aside and making the file is one step of whoever holds the
      // folder's lock: a start that found it too sees the new file once it
      // has the folder's lock, and never moves that aside.
      UniqueFd folder(::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.get() < 0) return fail(system_error("open " + path_.parent_path().string()));
      const auto until = std::chrono::steady_clock::now() + kFolderLockWait;
      while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(system_error("flock " + path_.parent_path().string()));
        if (std::chrono::steady_clock::now() >= until) {
          return fail("flock " + path_.parent_path().string() + ": another start holds it");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      fd = open_lock_file(path_);
      opened = errno;
      if (fd.get() < 0 && something_else_at(path_)) {
        CORVENLY_TRY_VOID(move_aside(path_));
        // A start that came meanwhile may have made the file: then the lock
        // on it decides between the two.
        fd = open_lock_file(path_);
        opened = errno;
      }
      break;
    }
    if (fd.get() < 0) {
      if (opened == 0) return fail("open " + path_.string() + ": not a regular file");
      errno = opened;
      return fail(system_error("open " + path_.string()));
    }
    fd_ = std::move(fd);
  }
  while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) {
      const std::string error = system_error("flock " + path_.string());
      fd_.reset();
      return fail(error);
    }
  }
  held_ = true;
  return true;
}

Result<bool> InstanceLock::take_abstract_name() {
  const auto name = abstract_name_beside(path_);
  if (!name) return fail("no name for " + path_.string() + ": its folder cannot be looked at");
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return fail(system_error("socket"));
  if (::bind(socket.get(), name->get(), name->size) != 0) {
    if (errno == EADDRINUSE) return false;
    return fail(system_error("bind the name of " + path_.string()));
  }
  fd_ = std::move(socket);
  held_ = true;
  return true;
}

void InstanceLock::release() {
  fd_.reset();
  held_ = false;
}

}  // namespace corvenly::platform
