#include "updater/removal.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

struct Removal {
  std::optional<std::string> first_failure;
  void failed(const std::string& entry, const files::IoError& error) {
    if (!first_failure) first_failure = entry + ": " + error.text;
  }
};

void remove_in(files::FileSeam& seam, const files::Folder& parent, const std::string& name, const fs::path& shown,
               Removal& removal) {
  const auto entry = seam.entry(parent, name);
  if (!entry) return removal.failed(shown.string(), entry.error());
  if (!*entry) return;  // gone already
  if ((*entry)->kind != files::Kind::Folder) {
    if (auto removed = seam.remove(parent, name); !removed && removed.error().code != ENOENT) {
      removal.failed(shown.string(), removed.error());
    }
    return;
  }
  const auto folder = seam.open_folder_in(parent, name);
  if (!folder) {
    if (folder.error().code != ENOENT) removal.failed(shown.string(), folder.error());
    return;
  }
  // A folder its owner may not write in keeps its entries: its owner may
  // change that.
  if ((folder->status().mode & S_IRWXU) != S_IRWXU) {
    (void)seam.set_mode(*folder, folder->status().mode | S_IRWXU);
  }
  const auto children = seam.list(*folder);
  if (!children) return removal.failed(shown.string(), children.error());
  for (const auto& child : *children) remove_in(seam, *folder, child.name, shown / child.name, removal);
  if (auto removed = seam.remove_folder(parent, name); !removed && removed.error().code != ENOENT) {
    removal.failed(shown.string(), removed.error());
  }
}

}  // namespace

Result<void> remove_entry(files::FileSeam& seam, const files::Folder& folder, const std::string& name) {
  Removal removal;
  remove_in(seam, folder, name, name, removal);
  if (removal.first_failure) return fail(std::move(*removal.first_failure));
  return ok();
}

Result<void> remove_tree(const fs::path& path, files::FileSeam& seam) {
  fs::path entry = path;
  if (!entry.has_filename()) entry = entry.parent_path();  // "a/b/" names b
  const std::string name = entry.filename().string();
  if (name.empty() || name == "." || name == ".." || !entry.is_absolute()) {
    return fail(path.string() + ": not a removable entry");
  }
  const auto parent = seam.open_folder(entry.parent_path());
  if (!parent) {
    if (parent.error().code == ENOENT) return ok();
    return fail(entry.parent_path().string() + ": " + parent.error().text);
  }
  Removal removal;
  remove_in(seam, *parent, name, entry, removal);
  if (removal.first_failure) return fail(std::move(*removal.first_failure));
  return ok();
}

}  // namespace corvenly::updater
