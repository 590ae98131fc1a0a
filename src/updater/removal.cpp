#include "updater/removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

struct Removal {
  std::optional<std::string> first_failure;
  void failed(const std::string& entry, int error) {
    if (!first_failure) first_failure = entry + ": " + std::strerror(error);
  }
};

std::vector<std::string> names_in(int dir_fd) {
  std::vector<std::string> names;
  const int listing = ::dup(dir_fd);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// The folder `name` beneath `parent_fd`, opened without following a link,
// made readable, writable and searchable by its owner when it was not.
UniqueFd open_folder_to_empty(int parent_fd, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd folder(::openat(parent_fd, name.c_str(), kFlags));
  if (!folder && errno == EACCES) {
    // Not even readable: change its mode through a handle that reads nothing.
    const UniqueFd handle(::openat(parent_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!handle || ::fstat(handle.get(), &st) != 0) return UniqueFd();
    const std::string through = "/proc/self/fd/" + std::to_string(handle.get());
    if (::chmod(through.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) return UniqueFd();
    folder.reset(::openat(parent_fd, name.c_str(), kFlags));
  }
  if (!folder) return folder;
  struct stat st {};
  if (::fstat(folder.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
    (void)::fchmod(folder.get(), (st.st_mode & 07777) | S_IRWXU);
  }
  return folder;
}

void remove_entry(int parent_fd, const std::string& name, const fs::path& shown, Removal& removal) {
  if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR && errno != EPERM) {
    removal.failed(shown.string(), errno);
    return;
  }
  // A folder (unlink of a folder gives EISDIR, or EPERM on some systems).
  const UniqueFd folder = open_folder_to_empty(parent_fd, name);
  if (!folder) {
    if (errno != ENOENT) removal.failed(shown.string(), errno);
    return;
  }
  for (const auto& child : names_in(folder.get())) remove_entry(folder.get(), child, shown / child, removal);
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    removal.failed(shown.string(), errno);
  }
}

}  // namespace

Result<void> remove_tree(const fs::path& path) {
  fs::path entry = path;
  if (!entry.has_filename()) entry = entry.parent_path();  // "a/b/" names b
  const std::string name = entry.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(path.string() + ": not a removable entry");
  const fs::path parent = entry.has_parent_path() ? entry.parent_path() : fs::path(".");
  const UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) {
    if (errno == ENOENT) return ok();
    return fail(parent.string() + ": " + std::strerror(errno));
  }
  Removal removal;
  remove_entry(parent_fd.get(), name, entry, removal);
  if (removal.first_failure) return fail(std::move(*removal.first_failure));
  return ok();
}

}  // namespace corvenly::updater
