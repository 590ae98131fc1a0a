#pragma once
// Writing items into the Markdown folder and taking them out, without ever
// overwriting, moving or deleting a file the person edited or a file the
// ledger does not know. These functions touch files only: they take the
// ledger rows as a snapshot and return the changes for the caller to apply
// (the engine, under its vault lock, then its store lock). They lock
// nothing, never fail as a whole (every problem is a report line) and run on
// the calling thread.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/records.hpp"
#include "vault/files.hpp"
#include "vault/records.hpp"

namespace corvenly::vault {

// Item id -> its ledger row, for the items concerned that have one.
using LedgerMap = std::map<std::string, db::VaultFileRecord>;

// Writes each document's Markdown copy (and annotation sidecar) beneath
// `root`. `now` becomes every new record's written_at. Changes come in the
// order the documents were handled, at most one per document; the new
// entries are flushed to stable storage before it returns. A copy or
// sidecar is replaced only while it holds the recorded bytes, so an edit
// saved during the write is left, as any edit is. Nothing below the root
// follows a link: a link where a folder should be is the document's error
// line. What a pass killed before its changes were recorded left is taken
// up: a regular file that already holds exactly the bytes to be written is
// ours (recorded, not rewritten), and our temp files are taken up in every
// folder the pass touches (remove_leftover_temps(): an edit a swap left in
// one is kept under a conflict name and reported in left_edited, as is any
// edit write_file() keeps so). With `go_on`, asked before each document, the
// documents after a false answer are not handled.
std::pair<VaultWriteReport, std::vector<db::LedgerChange>> write_documents(
    FileSeam& seam, const Folder& root, const std::vector<VaultDocument>& documents,
    const LedgerMap& ledger, std::string_view now, const std::function<bool()>& go_on = {});

// Removes the tracked files of each id (only where unchanged) and forgets
// the item, unless removing one of its files failed; our temp files in
// their folders go too.
std::pair<VaultRemoveReport, std::vector<db::LedgerChange>> remove_documents(
    FileSeam& seam, const Folder& root, const std::vector<std::string>& item_ids,
    const LedgerMap& ledger);

// Deletes the file only when its hash is `expected_sha256`, and it is still
// the file hashed when it goes; an edit saved into it as it went is written
// back (at its name, else at a conflict name: Edited, `kept` says where).
RemoveOutcome remove_if_unchanged(FolderTree& tree, std::string_view rel,
                                  std::string_view expected_sha256);

// Removes the now empty folders above the file, up to but never including
// the root; stops silently at the first that cannot be removed.
void prune_empty_dirs(FolderTree& tree, std::string_view rel_path);

}  // namespace corvenly::vault
