/*
 * Deletes a single entry or a whole tree through the file seam and carries on past failures. Both
 * public calls end in one helper, which removes a plain entry by name, or opens a folder, lets the
 * tree walk remove files as it meets them and folders as it leaves them, and takes the folder
 * itself last. Failures gather in one record whose text becomes the result, and an entry that has
 * vanished meanwhile counts as removed.
 */
#include "updater/removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "updater/tree_walk.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

struct Removal {
  std::optional<std::string> first_failure;
  void failed(const std::string& entry, const files::IoError& error) {
    // Later failures can be mere echoes, such as a folder that is not empty because a file in it
    // would not go, so the first text is the one kept.
    if (!first_failure) first_failure = entry + ": " + error.text;
  }
};

// A folder its owner may not open, list or write in keeps its entries: its
// owner may change that, before opening it and once open.
void open_up(files::FileSeam& seam, const files::Folder& folder) {
  // Removing an entry needs write and search permission on its folder: mode 0555 becomes 0755
  // here. A refusal is ignored, as the removals that then fail are recorded.
  if ((folder.status().mode & S_IRWXU) != S_IRWXU) (void)seam.set_mode(folder, folder.status().mode | S_IRWXU);
}
void open_up(files::FileSeam& seam, const files::Folder& parent, const files::Entry& entry) {
  // Opening needs read and search, so mode 0300 becomes 0700 here, while 0500 waits for the call
  // on the opened folder.
  if (entry.status.kind == files::Kind::Folder && entry.status.owner == ::geteuid() &&
      (entry.status.mode & (S_IRUSR | S_IXUSR)) != (S_IRUSR | S_IXUSR)) {
    (void)seam.set_mode_of(parent, entry.name, entry.status.mode | S_IRWXU);
  }
}

// Everything below the folder `name` of `parent` and then the folder; the
// walk holds a bounded number of descriptors, so no depth stops it.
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
  open_up(seam, parent, files::Entry{name, **entry});
  const auto folder = seam.open_folder_in(parent, name);
  if (!folder) {
    if (folder.error().code != ENOENT) removal.failed(shown.string(), folder.error());
    return;
  }
  TreeVisitor visitor;
  visitor.opened = [&seam](const files::Folder& opened) { open_up(seam, opened); };
  visitor.enter = [&](const files::Folder& in, const files::Entry& child, const std::string& rel) {
    if (child.status.kind == files::Kind::Folder) {
      open_up(seam, in, child);
      // True sends the walk into the folder; the folder itself goes in `leave`, once it is empty.
      return true;
    }
    if (auto removed = seam.remove(in, child.name); !removed && removed.error().code != ENOENT) {
      removal.failed((shown / rel).string(), removed.error());
    }
    return false;
  };
  visitor.leave = [&](const files::Folder& in, const files::Entry& child, const std::string& rel) {
    if (auto removed = seam.remove_folder(in, child.name); !removed && removed.error().code != ENOENT) {
      removal.failed((shown / rel).string(), removed.error());
    }
  };
  visitor.failed = [&](const std::string& rel, const files::IoError& error) {
    if (error.code != ENOENT) removal.failed(rel.empty() ? shown.string() : (shown / rel).string(), error);
    // True keeps the walk going after a failure, so the rest of the tree is still removed.
    return true;
  };
  walk_tree(seam, *folder, visitor);
  // The walk covers what lies below the folder, so the folder itself is removed here.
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
  // The path "/" ends here too: it has no file name, and its parent is "/" again.
  if (name.empty() || name == "." || name == ".." || !entry.is_absolute()) {
    return fail(path.string() + ": not a removable entry");
  }
  const auto parent = seam.open_folder(entry.parent_path());
  if (!parent) {
    // Without a parent folder there is no entry either, which counts as success.
    if (parent.error().code == ENOENT) return ok();
    return fail(entry.parent_path().string() + ": " + parent.error().text);
  }
  Removal removal;
  remove_in(seam, *parent, name, entry, removal);
  if (removal.first_failure) return fail(std::move(*removal.first_failure));
  return ok();
}

}  // namespace corvenly::updater
