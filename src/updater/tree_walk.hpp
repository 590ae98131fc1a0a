#pragma once
// A walk of the tree beneath a folder, through the file seam, that holds
// a bounded number of descriptors whatever the tree's depth and shape: the
// first kHeldFolders levels, at most kMaxCheckpoints levels below them (one
// in kCheckpointLevels, further apart in deeper trees), and the few levels
// just above the deepest stay open; any other is opened again from the
// deepest one held above it, one name at a time (each checked to be the
// one listed). So a tree deeper than the open-file limit is walked, and
// removed, like any other. Stateless; the calling thread.
#include <cstddef>
#include <functional>
#include <string>

#include "common/file_seam.hpp"

namespace corvenly::updater {

// The first levels held open on the way down, the root's not counted;
// below them one level in kCheckpointLevels.
inline constexpr std::size_t kHeldFolders = 8;
inline constexpr std::size_t kCheckpointLevels = 64;
inline constexpr std::size_t kMaxCheckpoints = 8;

struct TreeVisitor {
  // The folder `folder` is about to be listed (the root included).
  std::function<void(const files::Folder& folder)> opened;
  // An entry of `folder`, `rel` its path from the root ("/"-separated);
  // true goes into a folder entry (never into a link).
  std::function<bool(const files::Folder& folder, const files::Entry& entry, const std::string& rel)> enter;
  // After the entries of a folder entered, with the folder that holds it.
  std::function<void(const files::Folder& folder, const files::Entry& entry, const std::string& rel)> leave;
  // A folder entered that cannot be opened or listed ("" the root); true
  // goes on with the rest, false ends the walk.
  std::function<bool(const std::string& rel, const files::IoError& error)> failed;
};

// Depth first, each folder's entries in the order the folder lists them.
void walk_tree(files::FileSeam& seam, const files::Folder& root, const TreeVisitor& visitor);

}  // namespace corvenly::updater
