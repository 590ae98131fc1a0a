#pragma once
// Mounts for the tests of a full disk and a read-only store, in a mount
// namespace of the calling thread's own: a small tmpfs, a file bound
// read-only. They need root (CAP_SYS_ADMIN); without it the tests skip.
// Only the calling thread and the threads and processes it starts from then
// on see the namespace, so call it before the code under test starts its own.
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace corvenly::testing {

// True once the thread has a mount namespace of its own in which nothing it
// mounts reaches the rest of the system.
inline bool enter_private_mount_namespace() {
  static thread_local bool entered = false;
  if (entered) return true;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  entered = true;
  return true;
}

inline Result<void> mount_tmpfs(const std::filesystem::path& at, std::uint64_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    return fail(std::string("mount tmpfs: ") + std::strerror(errno));
  }
  return ok();
}

// The file (or folder) at `path` becomes read-only in place.
inline Result<void> bind_read_only(const std::filesystem::path& path) {
  if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, path.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    return fail(std::string("bind read-only: ") + std::strerror(errno));
  }
  return ok();
}

inline void unmount(const std::filesystem::path& at) { (void)::umount2(at.c_str(), MNT_DETACH); }

}  // namespace corvenly::testing
