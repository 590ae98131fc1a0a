#pragma once
// One instance per support folder: an exclusive lock (flock) on a file in
// the private support folder, taken by the start that becomes the instance
// and held until its process ends, so that it goes with the process however
// that ends. The lock belongs to the open file description: two locks in one
// process exclude each other as two processes do; no child inherits it
// (close-on-exec). One thread at a time.
//
// Where no lock can be had on that file (a read-only mount it is not on yet,
// a file system without flock), the lock is a name of the user's and the
// folder's in the abstract socket namespace (abstract_name_beside), which the
// kernel lets go with the process as it does a flock: every start on such a
// folder meets the same name.
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::platform {

class InstanceLock {
 public:
  explicit InstanceLock(std::filesystem::path file);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Without waiting: true once this object holds the lock (now or before),
  // false while another holds it. A lock file that cannot be written (its
  // mode, an immutable flag, a read-only mount) is locked for reading.
  // Anything at the name that is not a regular file (a link, a folder, a
  // pipe) is moved aside first, never followed or waited on, under a lock on
  // the folder: of starts that find it at once one moves it, and the others
  // lock the file it made. Fails with the system's text when neither the
  // file nor the abstract name can be locked.
  Result<bool> try_take();
  bool held() const { return held_; }
  // Lets go (the program keeps it to its end; tests let go).
  void release();
  const std::filesystem::path& path() const { return path_; }

 private:
  Result<bool> take_file();
  Result<bool> take_abstract_name();

  std::filesystem::path path_;
  UniqueFd fd_;
  bool held_ = false;
};

// Renames whatever is at `path` (itself, never what a link names) to the
// first free name beside it, "<name>.aside", "<name>.aside-2" and so on,
// replacing nothing. Fails with the system's text.
Result<void> move_aside(const std::filesystem::path& path);

// An address in the abstract socket namespace for `file` in its folder: the
// effective user, the device and inode of the folder the path leads to, and
// the file's name. Two paths to one folder give one address; none when the
// folder cannot be looked at.
struct AbstractAddress {
  sockaddr_un address{};
  socklen_t size = 0;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};
std::optional<AbstractAddress> abstract_name_beside(const std::filesystem::path& file);

}  // namespace corvenly::platform
