#pragma once
// A FUSE mount that cannot exchange two folders (tests/support/fuse/
// no_exchange_fs.c), for the tests of the update's swap on such a file
// system, and that may answer a second read of a file with other bytes,
// for the tests of staging from a file server. It needs root, /dev/fuse and the helper's build (libfuse3); where
// any is missing, `skip_reason` says which and the test skips. Mount it in a
// mount namespace of the test's own (private_mounts.hpp) so nothing outside
// sees it; it goes when this object does.
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace corvenly::testing {

struct NoExchangeOptions {
  // The file system kills the process that renames an entry onto one of
  // that name, right after the rename.
  std::optional<std::string> kill_after_rename;
  // A file of that name answers its second read from its start, and every
  // read after it, with the bytes of that file.
  std::optional<std::pair<std::string, std::filesystem::path>> other_bytes;
};

class NoExchangeMount {
 public:
  // Mounts `backing` at `mountpoint` (both folders must exist).
  NoExchangeMount(const std::filesystem::path& backing, const std::filesystem::path& mountpoint,
                  const NoExchangeOptions& options = {})
      : mountpoint_(mountpoint) {
#ifndef CORVENLY_NO_EXCHANGE_FS
    skip_reason_ = "the FUSE helper was not built (libfuse3-dev missing)";
    (void)backing;
    (void)options;
#else
    if (::geteuid() != 0) {
      skip_reason_ = "FUSE mounts need root here";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason_ = "no usable /dev/fuse";
      return;
    }
    std::vector<std::string> args = {CORVENLY_NO_EXCHANGE_FS, backing.string(), mountpoint.string()};
    if (options.kill_after_rename) args.insert(args.end(), {"--kill-after-rename", *options.kill_after_rename});
    if (options.other_bytes) {
      args.insert(args.end(), {"--other-bytes", options.other_bytes->first, options.other_bytes->second.string()});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    struct stat before {};
    ::stat(mountpoint.c_str(), &before);
    if (::posix_spawn(&helper_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      skip_reason_ = "the FUSE helper cannot be started";
      return;
    }
    // Mounted once the folder is another device; the helper ends when the
    // mount cannot be made.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      struct stat now {};
      if (::stat(mountpoint.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
        mounted_ = true;
        return;
      }
      int status = 0;
      if (::waitpid(helper_, &status, WNOHANG) == helper_) {
        helper_ = -1;
        skip_reason_ = "FUSE cannot mount here";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    skip_reason_ = "the FUSE mount did not appear within 20 s";
#endif
  }

  ~NoExchangeMount() {
    if (mounted_) ::umount2(mountpoint_.c_str(), MNT_DETACH);
    if (helper_ > 0) {
      ::kill(helper_, SIGTERM);
      int status = 0;
      ::waitpid(helper_, &status, 0);
    }
  }
  NoExchangeMount(const NoExchangeMount&) = delete;
  NoExchangeMount& operator=(const NoExchangeMount&) = delete;

  // Empty when mounted.
  const std::string& skip_reason() const { return skip_reason_; }

 private:
  std::filesystem::path mountpoint_;
  pid_t helper_ = -1;
  bool mounted_ = false;
  std::string skip_reason_;
};

}  // namespace corvenly::testing
