#include "updater/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "common/text.hpp"
#include "updater/install_lock.hpp"
#include "updater/removal.hpp"
#include "updater/room.hpp"
#include "updater/staging.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// "/a/b.app/" names b.app, as "/a/b.app" does.
fs::path without_trailing_separators(fs::path path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// name + "-<pid>-<n>": no other swap or probe, of this process or another
// one alive, uses the same name.
fs::path unique_name(const fs::path& name) {
  static std::atomic<std::uint64_t> counter{0};
  return name.string() + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
}

UpdateError no_exchange(std::error_code error) {
  return UpdateError::not_writable("The file system of the app's folder cannot exchange two folders (" +
                                   error.message() + ")")
      .because(UpdateCause::NoExchange);
}

struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

std::optional<Identity> identity_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

// The siblings `app`'s swaps leave: every copy beside it (".<name>.incoming"
// and its unique forms), probes, and ".<name>.previous" while the app's path
// holds a bundle. The caller holds the folder's lock. The first failure's
// text.
Result<void> clear_leftovers(const fs::path& app) {
  const std::string name = app.filename().string();
  const std::string incoming = "." + name + ".incoming";
  const std::string probe = "." + name + ".probe";
  const std::string previous = "." + name + ".previous";
  std::error_code ec;
  const bool app_present = fs::exists(fs::symlink_status(app, ec));
  const auto is_form_of = [](const std::string& entry, const std::string& base) {
    return entry == base || entry.starts_with(base + "-");
  };
  std::vector<fs::path> leftovers;
  fs::directory_iterator it(app.parent_path(), ec);
  if (ec) return fail(app.parent_path().string() + ": " + ec.message());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (is_form_of(entry, incoming) || is_form_of(entry, probe) || (app_present && entry == previous)) {
      leftovers.push_back(it->path());
    }
  }
  std::optional<std::string> first_failure;
  for (const auto& leftover : leftovers) {
    if (auto removed = remove_tree(leftover); !removed && !first_failure) first_failure = removed.error();
  }
  if (first_failure) return fail(std::move(*first_failure));
  return ok();
}

}  // namespace

std::optional<fs::path> resolve_running_app_bundle(const fs::path& path) {
  for (fs::path candidate = without_trailing_separators(path); !candidate.empty();) {
    const std::string name = candidate.filename().string();
    if (text::is_valid_utf8(name) && candidate.extension() == ".app") {
      std::error_code ec;
      if (fs::exists(fs::status(candidate / "Contents" / "Info.plist", ec))) return candidate;
    }
    fs::path parent = candidate.parent_path();
    if (parent == candidate) break;
    candidate = std::move(parent);
  }
  return std::nullopt;
}

Result<fs::path> sibling_path(const fs::path& bundle, std::string_view tag) {
  const fs::path path = without_trailing_separators(bundle);
  if (!path.has_relative_path()) return fail("The app has no parent folder");
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name.string())) {
    return fail("The app's name is not valid UTF-8");
  }
  return path.parent_path() / ("." + name.string() + "." + std::string(tag));
}

std::optional<UpdateError> install_blocker(const fs::path& bundle) {
  const std::string text = text::lossy_utf8(bundle.native());
  if (text.find("/AppTranslocation/") != std::string::npos || text.starts_with("/Volumes/")) {
    return UpdateError::move_to_applications();
  }
  return std::nullopt;
}

std::optional<UpdateError> install_problem(const fs::path& bundle, const DirectoryOps& directories) {
  if (auto blocked = install_blocker(bundle)) return blocked;
  const auto probe = sibling_path(bundle, "probe");
  if (!probe) return std::nullopt;
  const fs::path own_probe = unique_name(*probe);
  if (const auto ec = directories.create_dir(own_probe); ec) {
    UpdateError error = classify_io(ec);
    if (error.kind() == UpdateErrorKind::Install) return std::nullopt;
    return error;
  }
  // A swap replaces the app by exchanging two folders: where the file
  // system cannot, no update can install here.
  std::error_code exchanged;
  if (!directories.create_dir(own_probe / "a") && !directories.create_dir(own_probe / "b")) {
    exchanged = directories.exchange(own_probe / "a", own_probe / "b");
  }
  (void)remove_tree(own_probe);
  if (is_missing_exchange(exchanged)) return no_exchange(exchanged);
  return std::nullopt;
}

UpdateError classify_io(std::error_code error) {
  if (error == std::errc::read_only_file_system) return UpdateError::move_to_applications();
  if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
    return UpdateError::not_writable();
  }
  return UpdateError::install(error.message());
}

std::error_code exchange_paths(const fs::path& a, const fs::path& b) {
  if (has_nul(a) || has_nul(b)) return std::make_error_code(std::errc::invalid_argument);
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
    return {errno, std::generic_category()};
  }
  return {};
}

bool is_missing_exchange(std::error_code error) {
  return error == std::errc::invalid_argument || error == std::errc::function_not_supported ||
         error == std::errc::operation_not_supported;
}

UpdateResult<void> swap_in_bundle(const fs::path& staged, const fs::path& running, const Tools& tools) {
  if (auto blocked = install_blocker(running)) return fail_update(*blocked);
  const auto incoming_name = sibling_path(running, "incoming");
  if (!incoming_name) return fail_update(UpdateError::install(incoming_name.error()));
  const fs::path app = without_trailing_separators(running);
  const fs::path folder = app.parent_path();

  auto lock = InstallLock::take(folder, tools.install_lock_wait);
  if (!lock) return fail_update(UpdateError::install(std::move(lock).error()));
  if (auto cleared = clear_leftovers(app); !cleared) {
    return fail_update(UpdateError::install("Could not clear what an earlier update left beside the app: " +
                                            cleared.error()));
  }
  const auto needed = tree_bytes(staged);
  const auto room = free_bytes(folder);
  if (needed && room && *room < *needed + tools.keep_free_bytes) {
    return fail_update(UpdateError::install("Not enough disk space beside the app for the update: it needs " +
                                            std::to_string(*needed + tools.keep_free_bytes) + " bytes, " +
                                            std::to_string(*room) + " are free")
                           .because(UpdateCause::NoRoom));
  }

  const fs::path incoming = unique_name(*incoming_name);
  const DirectoryOps& dirs = *tools.directories;
  if (const auto ec = dirs.create_dir(incoming); ec) return fail_update(classify_io(ec));
  // cp -a -T copies the bundle's contents into the existing incoming folder.
  auto copied = tools.runner->run(
      {tools.cp, {"-a", "-T", "--", staged.string(), incoming.string()}, std::nullopt, std::nullopt, false, false,
       tools.cp_limits});
  if (!copied) {
    (void)remove_tree(incoming);
    return fail_update(UpdateError::install("Could not run ditto: " + copied.error()));
  }
  if (!copied->success()) {
    const bool full = disk_is_full(folder);
    (void)remove_tree(incoming);
    UpdateError error = UpdateError::install("Could not copy the update: " + process::stderr_message(*copied));
    return fail_update(full ? std::move(error).because(UpdateCause::NoRoom) : std::move(error));
  }
  if (auto checked = verify_staged_bundle(incoming, tools); !checked) {
    (void)remove_tree(incoming);
    return fail_update(UpdateError::install("The update changed after it was verified: " + checked.error()));
  }
  const auto copy = identity_of(incoming);
  if (const auto ec = dirs.exchange(incoming, app); ec) {
    (void)remove_tree(incoming);
    if (is_missing_exchange(ec)) return fail_update(no_exchange(ec));
    UpdateError error = classify_io(ec);
    if (error.kind() != UpdateErrorKind::Install) return fail_update(std::move(error));
    return fail_update(UpdateError::install("Could not move the update into place: " + ec.message()));
  }
  // The copy is at the app's path now, and the old bundle at incoming.
  if (!copy || identity_of(app) != copy) {
    return fail_update(UpdateError::install("After the exchange " + app.string() +
                                            " does not hold the update's copy"));
  }
  // A copy that cannot go now is cleared by the next start or install.
  (void)remove_tree(incoming);
  return {};
}

void remove_swap_leftovers(const fs::path& running) {
  const fs::path app = without_trailing_separators(running);
  if (!app.has_relative_path()) return;
  // Another process's swap in progress is left alone.
  const auto lock = InstallLock::take_if_free(app.parent_path());
  if (!lock) return;
  (void)clear_leftovers(app);
}

std::error_code SystemDirectoryOps::create_dir(const fs::path& path) const {
  if (::mkdir(path.c_str(), 0777) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code SystemDirectoryOps::exchange(const fs::path& a, const fs::path& b) const {
  return exchange_paths(a, b);
}

const SystemDirectoryOps& SystemDirectoryOps::instance() {
  static const SystemDirectoryOps ops;
  return ops;
}

}  // namespace corvenly::updater
