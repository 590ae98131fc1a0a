#include "engine/sign_out_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/unique_fd.hpp"
#include "vault/file_system.hpp"

namespace corvenly::engine {
namespace {

// Flushes the folder's entries, so a name made or removed in it survives a
// power cut.
bool sync_folder(const std::filesystem::path& file) {
  return vault::RealFileSystem::instance()
      .sync_directory(file.has_parent_path() ? file.parent_path() : ".")
      .has_value();
}

}  // namespace

SignOutMark::SignOutMark(const std::filesystem::path& store_file, bool web_view)
    : file_(store_file.string() + std::string(kSignOutMarkSuffix)), web_view_(web_view) {
  std::error_code ignored;
  const bool found = std::filesystem::exists(file_, ignored);
  if (found) *steps_.lock_ignoring_poison() = Steps{false, !web_view_};
  marked_.store(found);
}

void SignOutMark::detach_from_file() {
  auto steps = steps_.lock_ignoring_poison();
  file_.clear();
  *steps = Steps{};
  marked_.store(false);
}

bool SignOutMark::web_view_data_to_clear() const {
  return marked() && !steps_.lock_ignoring_poison()->web_view;
}

Result<bool> SignOutMark::make() {
  auto steps = steps_.lock_ignoring_poison();
  const bool was_marked = marked_.load();
  if (!file_.empty() && !was_marked) {
    UniqueFd fd(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail("Could not sign out: " + std::string(std::strerror(errno)));
    if (fd && !(::fsync(fd.get()) == 0 && sync_folder(file_))) {
      const int error = errno;
      // Only the file this made goes: there was no mark before.
      ::unlink(file_.c_str());
      return fail("Could not sign out: " + std::string(std::strerror(error)));
    }
  }
  *steps = Steps{false, !web_view_};
  marked_.store(true);
  return !was_marked;
}

void SignOutMark::take_back() {
  auto steps = steps_.lock_ignoring_poison();
  *steps = Steps{};
  remove_file();
}

void SignOutMark::engine_steps_done() {
  auto steps = steps_.lock_ignoring_poison();
  if (!marked_.load()) return;
  steps->engine = true;
  if (steps->web_view) remove_file();
}

void SignOutMark::web_view_data_cleared() {
  auto steps = steps_.lock_ignoring_poison();
  if (!marked_.load()) return;
  steps->web_view = true;
  if (steps->engine) remove_file();
}

void SignOutMark::end_for_sign_in() {
  auto steps = steps_.lock_ignoring_poison();
  if (!marked_.load()) return;
  *steps = Steps{};
  remove_file();
}

void SignOutMark::remove_file() {
  if (!file_.empty()) {
    if (::unlink(file_.c_str()) != 0 && errno != ENOENT) return;
    // Not flushed, the mark could come back after a power cut and sign out
    // whoever signed in since.
    (void)sync_folder(file_);
  }
  marked_.store(false);
}

}  // namespace corvenly::engine
