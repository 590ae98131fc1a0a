#pragma once
// The one-time rebuild of a store older than kStoreVersion, whose full-text
// table has no prefix index, made while the store's lock is held alone (see
// store_lock.hpp). The store itself is only read: a new file beside it
// (kRebuildSuffix) gets every table of the store, the full-text table in the
// script's form with the store's rows and rowids (copied in steps), the
// indexes, and kStoreVersion; then that file, and only that one, takes the
// store's place in one rename. A failure, a full disk or a stop removes the
// new file and leaves the store as it was, so a later open starts over. The
// store's log never grows, and no free pages are left behind in either file.
#include <cstdint>
#include <filesystem>

#include "common/result.hpp"
#include "db/local_database.hpp"
#include "db/sqlite.hpp"

namespace corvenly::db {

// Full-text rows copied per step of the rebuild.
inline constexpr std::int64_t kRebuildStepRows = 1000;

// True when the store is older than kStoreVersion and its full-text table is
// not in the script's form.
Result<bool> needs_rebuild(Connection& store);

// The room the new file takes on the store's disk: the store's pages in use,
// a third more for the prefix index, and 16 MiB to spare.
Result<std::uint64_t> rebuild_space_needed(Connection& store);

// Bytes an unprivileged writer may still use on the disk of `folder`.
Result<std::uint64_t> free_space(const std::filesystem::path& folder);

// Removes what a rebuild cut short (the program killed) left beside the
// store at `path`; its room counts as free again. Only under the lock held
// alone: another open's rebuild may be under way otherwise.
void remove_rebuild_leftovers(const std::filesystem::path& path);

// Rebuilds the store file at `path` under its lock held alone, with no
// connection open on it (ours included): Done once the new file is in its
// place; NoSpace or Failed with the store untouched (kStoreInUse when another
// program has it open, kNewFileReplaced when the new file's path no longer
// holds the file built). Fails with kOpenStopped when options.stop was set.
Result<RebuildOutcome> rebuild_store_file(const std::filesystem::path& path, const OpenOptions& options);

}  // namespace corvenly::db
