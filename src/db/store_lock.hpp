#pragma once
// The lock file beside the store (flock). Every open of the store holds it
// shared for as long as its connections live; the one-time rebuild holds it
// alone, so nothing else opens the store or touches the rebuild's file
// meanwhile, and no instance has the store open when the rebuild swaps it.
// The lock belongs to the open file description: two opens in one process
// exclude each other as two processes do. One thread at a time.
#include <atomic>
#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::db {

class StoreLock {
 public:
  // Opens the lock file at `file`, created 0600 when missing, never through
  // a link; holds nothing yet. One that cannot be written is opened for
  // reading; one that cannot even be read is replaced by a new one. Fails
  // with the system's text.
  static Result<StoreLock> open(const std::filesystem::path& file);
  // None: what a store in memory holds.
  StoreLock() = default;

  // Held shared once no other open holds it alone (its rebuild is over);
  // held alone by this one, it becomes shared at once. False, holding
  // nothing, when *stop became true first: a wait looks at it every 20 ms.
  Result<bool> share(const std::atomic<bool>* stop);
  // True: held alone. False when another open holds it; this one then holds
  // nothing, as the change from shared is not atomic.
  Result<bool> try_alone();

 private:
  explicit StoreLock(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

// The watched-folder pass's hold on a store file, across processes: a lock
// file of its own beside the store (flock), held for the whole pass, so
// that no two passes (two instances on one store) record one file's upload
// as under way and both send it.
class IntakeHold {
 public:
  // None while another open's pass (in this process or another) holds it.
  // One whose file cannot be opened holds nothing and is given all the
  // same: that pass goes on as the only one.
  static std::optional<IntakeHold> try_take(const std::filesystem::path& file);
  // A store in memory's: nothing to share.
  IntakeHold() = default;

 private:
  explicit IntakeHold(int fd) : fd_(fd) {}
  UniqueFd fd_;
};

}  // namespace corvenly::db
