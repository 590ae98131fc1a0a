#pragma once
// One install at a time in a folder, across processes: every swap into a
// folder (and the start's clearing of what a swap left there) holds an
// exclusive lock on that folder itself. No lock file is made, so none is
// left behind; a lock dies with the process that held it.
#include <chrono>
#include <filesystem>
#include <optional>

#include "common/result.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::updater {

class InstallLock {
 public:
  // Waits up to `wait` for the lock on `folder`. Fails with "Another
  // Corvenly is installing an update in <folder>" when it stays taken, or
  // with the system's text when the folder cannot be opened.
  static Result<InstallLock> take(const std::filesystem::path& folder, std::chrono::milliseconds wait);
  // The lock when it is free now; nullopt when it is taken or the folder
  // cannot be opened.
  static std::optional<InstallLock> take_if_free(const std::filesystem::path& folder);

 private:
  explicit InstallLock(UniqueFd folder) : folder_(std::move(folder)) {}
  UniqueFd folder_;  // the lock goes with the descriptor
};

}  // namespace corvenly::updater
