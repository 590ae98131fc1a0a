#include "updater/swap.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/text.hpp"
#include "updater/staging.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

// "/a/b.app/" names b.app, as "/a/b.app" does.
fs::path without_trailing_separators(fs::path path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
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
  remove_tree(*probe);
  if (const auto ec = directories.create_dir(*probe); ec) {
    UpdateError error = classify_io(ec);
    if (error.kind() == UpdateErrorKind::Install) return std::nullopt;
    return error;
  }
  std::error_code ignored;
  fs::remove(*probe, ignored);  // only when empty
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

UpdateResult<void> swap_in_bundle(const fs::path& staged, const fs::path& running,
                                  const Tools& tools) {
  if (auto blocked = install_blocker(running)) return fail_update(*blocked);
  const auto incoming = sibling_path(running, "incoming");
  if (!incoming) return fail_update(UpdateError::install(incoming.error()));
  const auto previous = sibling_path(running, "previous");
  if (!previous) return fail_update(UpdateError::install(previous.error()));
  remove_tree(*incoming);
  remove_tree(*previous);
  const DirectoryOps& dirs = *tools.directories;
  if (const auto ec = dirs.create_dir(*incoming); ec) return fail_update(classify_io(ec));

  // cp -a -T copies the bundle's contents into the existing incoming folder.
  auto copied = tools.runner->run(
      {tools.cp, {"-a", "-T", "--", staged.string(), incoming->string()}, std::nullopt, std::nullopt, false, false,
       tools.cp_limits});
  if (!copied) return fail_update(UpdateError::install("Could not run ditto: " + copied.error()));
  if (!copied->success()) {
    remove_tree(*incoming);
    return fail_update(UpdateError::install("Could not copy the update: " + process::stderr_message(*copied)));
  }
  if (auto checked = verify_staged_bundle(*incoming, tools); !checked) {
    remove_tree(*incoming);
    return fail_update(UpdateError::install("The update changed after it was verified: " + checked.error()));
  }
  if (!dirs.exchange(*incoming, running)) {
    remove_tree(*incoming);  // now the old bundle
    return {};
  }
  // No exchange here: two renames, undone when the second one fails.
  if (const auto ec = dirs.rename(running, *previous); ec) {
    remove_tree(*incoming);
    return fail_update(classify_io(ec));
  }
  const auto moved_in = dirs.rename(*incoming, running);
  if (!moved_in) {
    remove_tree(*previous);
    return {};
  }
  if (const auto rolled_back = dirs.rename(*previous, running); rolled_back) {
    return fail_update(UpdateError::install("Could not move the update into place (" + moved_in.message() +
                                            ") or put the previous app back (" + rolled_back.message() +
                                            "); it is at " + previous->string()));
  }
  remove_tree(*incoming);
  return fail_update(UpdateError::install("Could not move the update into place: " + moved_in.message()));
}

void remove_swap_leftovers(const fs::path& running) {
  if (const auto incoming = sibling_path(running, "incoming")) remove_tree(*incoming);
  std::error_code ec;
  if (fs::exists(fs::status(running, ec))) {
    if (const auto previous = sibling_path(running, "previous")) remove_tree(*previous);
  }
  if (const auto probe = sibling_path(running, "probe")) remove_tree(*probe);
}

std::error_code SystemDirectoryOps::create_dir(const fs::path& path) const {
  if (::mkdir(path.c_str(), 0777) != 0) return {errno, std::generic_category()};
  return {};
}

std::error_code SystemDirectoryOps::rename(const fs::path& from, const fs::path& to) const {
  if (::rename(from.c_str(), to.c_str()) != 0) return {errno, std::generic_category()};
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
