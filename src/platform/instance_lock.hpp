#pragma once
// One instance per support folder: an exclusive lock (flock) on a file in
// the private support folder, taken by the start that becomes the instance
// and held until its process ends, so that it goes with the process however
// that ends. The lock belongs to the open file description: two locks in one
// process exclude each other as two processes do; no child inherits it
// (close-on-exec). One thread at a time.
#include <filesystem>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::platform {

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path file);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Without waiting: true once this object holds the lock (now or before),
  // false while another holds it. Anything at the name that is not a
  // regular file (a link, a folder, a pipe) is moved aside first, never
  // followed or waited on. Fails with the system's text when no lock file
  // can be opened there.
  Result<bool> try_take();
  bool held() const { return held_; }
  // Lets go (the program keeps it to its end; tests let go).
  void release();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool held_ = false;
};

// Renames whatever is at `path` (itself, never what a link names) to the
// first free name beside it, "<name>.aside", "<name>.aside-2" and so on,
// replacing nothing. Fails with the system's text.
Result<void> move_aside(const std::filesystem::path& path);

}  // namespace corvenly::platform
