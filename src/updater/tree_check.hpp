#pragma once
// What a folder tree of an update must not hold: symbolic links that lead
// out of it, and pipes, sockets or devices.
#include <filesystem>
#include <optional>
#include <string>

#include "common/file_seam.hpp"
#include "common/result.hpp"

namespace corvenly::updater {

// The first link under `root` (relative to it) whose target is absolute or
// resolves outside `root`; nullopt when every link stays inside. Links are
// never followed while walking. Fails when the tree cannot be walked.
Result<std::optional<std::filesystem::path>> find_escaping_link(const std::filesystem::path& root);

// The first entry under `folder` (its path relative to it) that is neither a
// regular file, a folder nor a link: a pipe, a socket or a device, which no
// bundle holds and whose opening could block or reach hardware. Walked
// through the seam, links not followed, any depth with a bounded number of
// descriptors. Fails when the tree cannot be walked.
Result<std::optional<std::string>> find_special_entry(files::FileSeam& seam, const files::Folder& folder);

// The first entry under `folder` (its path relative to it) this process
// cannot read: a file it may not read, or a folder it may not list and
// enter. A copy of the tree would stop there. Links are not followed; any
// depth is walked with a bounded number of descriptors.
Result<std::optional<std::string>> find_unreadable_entry(files::FileSeam& seam, const files::Folder& folder);

// The first entry of the tree `name` in `parent` (the tree itself: "") that
// this process could not remove: a folder it neither owns nor may write
// in, search and list, an entry of a sticky folder that neither it nor the
// folder's owner is, or a folder it cannot look into. Owning a folder is
// enough, as removal makes its own folders writable first. Any depth is
// walked with a bounded number of descriptors. Fails only when the tree
// cannot be opened at all.
Result<std::optional<std::string>> find_unremovable_entry(files::FileSeam& seam, const files::Folder& parent,
                                                          const std::string& name);

}  // namespace corvenly::updater
