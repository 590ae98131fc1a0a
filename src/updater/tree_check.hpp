#pragma once
// Symbolic links that lead out of a folder tree.
#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace corvenly::updater {

// The first link under `root` (relative to it) whose target is absolute or
// resolves outside `root`; nullopt when every link stays inside. Links are
// never followed while walking. Fails when the tree cannot be walked.
Result<std::optional<std::filesystem::path>> find_escaping_link(const std::filesystem::path& root);

}  // namespace corvenly::updater
