#pragma once
// Removal of what the updater wrote: stages, extracted trees and the
// siblings of a swap, through the file seam. Links are removed, never
// followed; a folder the tree made read-only (a bundle built from a
// read-only tree) is made writable by its owner first, so it goes too.
// Stateless; any thread.
#include <filesystem>

#include "common/file_seam.hpp"
#include "common/result.hpp"

namespace corvenly::updater {

// Removes the entry at `path` with everything in it. Nothing there is
// success. Otherwise it removes all it can and fails with the first failure's
// text ("<entry>: <system text>").
Result<void> remove_tree(const std::filesystem::path& path,
                         files::FileSeam& seam = files::SystemFileSeam::instance());

// The same for the entry `name` of an open folder.
Result<void> remove_entry(files::FileSeam& seam, const files::Folder& folder, const std::string& name);

}  // namespace corvenly::updater
