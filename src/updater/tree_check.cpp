/*
 * Searches a folder tree for the first entry that would get in the way of copying, removing or
 * relocating it, and changes nothing. Three searches hand callbacks to walk_tree, which record a
 * hit or an error in local variables that are read once the walk ends; the link search uses the
 * standard recursive iterator instead, because it has to resolve paths. A hit comes back as a path
 * relative to the top, an empty optional means none, and a failure means the tree could not be
 * judged.
 */
#include "updater/tree_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "updater/tree_walk.hpp"

namespace corvenly::updater {
namespace {

// Compares whole components, so "/a/bc" is not within "/a/b" although the text starts the same. A
// path is within itself. Both paths must already be resolved, since ".." is compared as a plain
// name.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// This process may do `mode` (R_OK, W_OK, X_OK) to the entry `name` of
// the folder, with its effective ids and privileges, the entry itself (a
// link not followed).
bool may(const files::Folder& folder, const std::string& name, int mode) {
  return ::faccessat(folder.fd(), name.c_str(), mode, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0;
}

// Owns it, or may do what an owner may (root).
bool acts_as_owner(uid_t owner) { return ::geteuid() == 0 || owner == ::geteuid(); }

}  // namespace

// A permission error during the walk is itself the answer, so it becomes a hit; other errors
// become a failure. A hit outranks a failure, and "." stands for the top folder.
Result<std::optional<std::string>> find_unreadable_entry(files::FileSeam& seam, const files::Folder& folder) {
  std::optional<std::string> found;
  std::optional<std::string> failure;
  TreeVisitor visitor;
  visitor.enter = [&](const files::Folder& in, const files::Entry& entry, const std::string& rel) {
    if (found) return false;
    if (entry.status.kind == files::Kind::Folder && !may(in, entry.name, R_OK | X_OK)) {
      found = rel;
      return false;
    }
    if (entry.status.kind == files::Kind::Regular && !may(in, entry.name, R_OK)) found = rel;
    return !found && entry.status.kind == files::Kind::Folder;
  };
  visitor.failed = [&](const std::string& rel, const files::IoError& error) {
    if (error.code == EACCES || error.code == EPERM) {
      found = rel.empty() ? "." : rel;
    } else {
      failure = (rel.empty() ? "." : rel) + ": " + error.text;
    }
    return false;
  };
  walk_tree(seam, folder, visitor);
  if (found) return found;
  if (failure) return fail(std::move(*failure));
  return std::optional<std::string>{};
}

// An empty string in the result means the entry `name` itself, a longer one a path below it. An
// entry that is absent has nothing to remove and gives the empty optional.
Result<std::optional<std::string>> find_unremovable_entry(files::FileSeam& seam, const files::Folder& parent,
                                                          const std::string& name) {
  // Permissions never stop root.
  if (::geteuid() == 0) return std::optional<std::string>{};
  const auto top = seam.entry(parent, name);
  if (!top) return fail(name + ": " + top.error().text);
  if (!*top) return std::optional<std::string>{};
  // In a sticky folder only the owner of the folder or of the entry may remove it: for user 501,
  // an entry of user 502 in a sticky folder of user 0 is blocked.
  const auto sticky_blocks = [](const files::Status& folder, const files::Status& entry) {
    return (folder.mode & S_ISVTX) != 0 && !acts_as_owner(folder.owner) && !acts_as_owner(entry.owner);
  };
  if (sticky_blocks(parent.status(), **top)) return std::optional<std::string>(std::string());
  // Removing a file or link depends on the folder around it, not on its own mode.
  if ((*top)->kind != files::Kind::Folder) return std::optional<std::string>{};
  // A folder must be emptied first, which takes listing, writing and searching it. Its owner
  // passes whatever the mode, being able to change it.
  const auto removable_folder = [](const files::Folder& in, const files::Entry& entry) {
    return acts_as_owner(entry.status.owner) || may(in, entry.name, R_OK | W_OK | X_OK);
  };
  if (!removable_folder(parent, files::Entry{name, **top})) return std::optional<std::string>(std::string());
  const auto folder = seam.open_folder_in(parent, name);
  if (!folder) {
    if (folder.error().code == EACCES || folder.error().code == EPERM) {
      return std::optional<std::string>(std::string());
    }
    return fail(name + ": " + folder.error().text);
  }
  std::optional<std::string> found;
  // The folder whose entries are being looked at, for the sticky rule.
  TreeVisitor visitor;
  visitor.enter = [&](const files::Folder& in, const files::Entry& entry, const std::string& rel) {
    if (found) return false;
    // Files inside face only the sticky rule, because the folder holding them was tested before
    // the walk entered it.
    if (sticky_blocks(in.status(), entry.status) ||
        (entry.status.kind == files::Kind::Folder && !removable_folder(in, entry))) {
      found = rel;
      return false;
    }
    return entry.status.kind == files::Kind::Folder;
  };
  // A folder it cannot look into may hold what it cannot remove.
  visitor.failed = [&](const std::string& rel, const files::IoError&) {
    found = rel;
    return false;
  };
  walk_tree(seam, *folder, visitor);
  return found;
}

Result<std::optional<std::string>> find_special_entry(files::FileSeam& seam, const files::Folder& folder) {
  std::optional<std::string> found;
  std::optional<std::string> failure;
  TreeVisitor visitor;
  visitor.enter = [&](const files::Folder&, const files::Entry& entry, const std::string& rel) {
    if (found) return false;
    if (entry.status.kind == files::Kind::Other) found = rel;
    return !found && entry.status.kind == files::Kind::Folder;
  };
  // Unlike in find_unreadable_entry, a permission error is a failure here: what could not be
  // looked at cannot be called free of special entries.
  visitor.failed = [&](const std::string& rel, const files::IoError& error) {
    failure = (rel.empty() ? "." : rel) + ": " + error.text;
    return false;
  };
  walk_tree(seam, folder, visitor);
  if (found) return found;
  if (failure) return fail(std::move(*failure));
  return std::optional<std::string>{};
}

Result<std::optional<std::filesystem::path>> find_escaping_link(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Resolved targets are compared with this path, so it must be free of links too; under a linked
  // root, inner targets would seem to lie outside.
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return fail(ec.message());
  // Without the option to follow folder links, the walk stays inside the root and cannot loop.
  fs::recursive_directory_iterator it(real_root, fs::directory_options::none, ec);
  if (ec) return fail(ec.message());
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(ec.message());
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // Absolute targets are refused even when they point inside: the tree is
    // copied elsewhere later, and they would then point back here.
    bool escapes = ec || target.is_absolute();
    if (!escapes) {
      // Resolved through the real tree, so a ".." after another link counts.
      const fs::path resolved = fs::weakly_canonical(it->path().parent_path() / target, ec);
      // With a link in root/Contents, "../x" stays inside and "../../x" escapes. A target that
      // cannot be resolved counts as escaping.
      escapes = ec || !is_within(resolved, real_root);
    }
    if (escapes) return std::optional<fs::path>(it->path().lexically_relative(real_root));
  }
  // A failed increment turns the iterator into the end one, so the loop stops and its error is
  // seen only here.
  if (ec) return fail(ec.message());
  return std::optional<fs::path>{};
}

}  // namespace corvenly::updater
