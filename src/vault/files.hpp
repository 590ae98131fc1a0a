#pragma once
// The Markdown folder's files, reached through the file seam beneath the
// folder's root: nothing below the root follows a link (a link where a folder
// should be is an error, where a file should be it is no file of ours), and
// a replacement never takes the place of bytes it was not meant to replace.
// Synchronous, on the calling thread; no locks, no store.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_seam.hpp"

namespace corvenly::vault {

using files::FileSeam;
using files::Folder;
using files::IoError;
template <class T>
using Io = files::Io<T>;

// SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// The folders below a Markdown folder's root, each opened beneath it once
// for a pass and kept; relative paths are "/"-separated, "" is the root.
class FolderTree {
 public:
  // Both must outlive the tree.
  FolderTree(FileSeam& seam, const Folder& root) : seam_(seam), root_(root) {}
  FileSeam& seam() { return seam_; }

  // The folder `dir` ("" the root). With `create`, missing folders are made
  // (and their parents flushed at flush()). ENOENT when not there; ELOOP
  // "<name> is a link, not a folder" for a link on the way.
  Io<const Folder*> folder(std::string_view dir, bool create = false);
  // The folder that holds the last component of `rel`.
  Io<const Folder*> folder_of(std::string_view rel, bool create = false);
  // After a folder was removed: it and what is below it are not kept.
  void forget(std::string_view dir);
  // A folder whose entries changed; flush() flushes each once.
  void changed(std::string_view dir);
  // Flushes the folders changed (failures ignored: the entries are in
  // place either way) and forgets them.
  void flush();

 private:
  FileSeam& seam_;
  const Folder& root_;
  std::map<std::string, Folder, std::less<>> open_;
  std::set<std::string, std::less<>> changed_;
};

// The folder part of a relative path ("" at the top) and its last component.
std::string dir_of(std::string_view rel);
std::string name_of(std::string_view rel);

// The entry at `rel` itself, a link not followed; none when nothing is there
// (nor its folder).
Io<std::optional<files::Status>> entry_at(FolderTree& tree, std::string_view rel);

// The hash of the regular file at `rel`, and which file it was; none when
// nothing is there or a link is (not a file of ours). A folder, pipe or
// device in its place is an error; it never blocks on one.
struct Hashed {
  std::string sha256;
  files::Status status;
};
Io<std::optional<Hashed>> hash_at(FolderTree& tree, std::string_view rel);
Io<std::optional<std::string>> file_sha256(FolderTree& tree, std::string_view rel);

// Removes the regular file `name` in `folder` only while it holds the bytes
// of `sha256`. With `still_listed` (a name the person's programs save to)
// it is first moved aside to its gone name and what moved is checked there
// (the file hashed, still those bytes) before it goes; anything else that
// moved (an editor's save by rename meanwhile) is put back at the name,
// or beside it under a conflict name (`kept`) when the name was taken
// again. Without, it is removed by name (names only this program writes).
// Then it is read once more through the descriptor it hashed: what a
// program that had it open wrote to it meanwhile comes back in `late`, for
// the caller to keep. Missing for nothing there or a link; Other for other
// bytes, or another file.
struct Removal {
  enum class Kind { Removed, Other, Missing };
  Kind kind = Kind::Missing;
  std::optional<std::string> late;  // Removed only
  // Other: the conflict name an edit went to; Removed: the name, when a
  // file was saved there while the copy was aside.
  std::optional<std::string> kept;
};
Io<Removal> remove_if_holds(FileSeam& seam, const Folder& folder, std::string_view name,
                            std::string_view sha256, bool still_listed);

// Writes a person's `bytes` anew in `folder`: at `name` itself when
// `at_name` and nothing is there, else at its first free conflict name.
// The name used.
Io<std::string> keep_bytes(FileSeam& seam, const Folder& folder, std::string_view name,
                           std::string_view bytes, bool at_name);

// The hidden siblings a write uses: ".{name}.corvenly-new", which only ever
// holds bytes this program wrote, and ".{name}.corvenly-tmp", the name the
// new bytes are swapped in from, which afterwards holds what came out of
// the path (the bytes replaced, or an edit).
std::string fresh_name_for(std::string_view name);
std::string temp_name_for(std::string_view name);
// ".{name}.corvenly-gone": where a copy is moved to be removed; swept as a
// temp name is.
std::string gone_name_for(std::string_view name);
// Whether a file name is one of those.
bool is_temp_name(std::string_view name);
// The name a temp name is beside; empty when `name` is no temp name.
std::string temp_owner(std::string_view name);
// The visible name beside `name` that keeps a person's bytes that cannot
// stay where they are: "{stem} (conflict){ext}", from the second on
// "{stem} (conflict N){ext}", the extension ".md", ".annotations.json" or
// the last one.
std::string conflict_name_for(std::string_view name, unsigned n = 1);

// The hashes of bytes this program wrote, or is about to write, into a
// folder (recorded copies and sidecars, and those of the documents at hand).
using OurBytes = std::set<std::string, std::less<>>;

// What writes killed part-way left in the folder: a ".corvenly-new" file
// goes; a ".corvenly-tmp" file goes only when it holds `ours` or the bytes
// of the file it sits beside, and otherwise (a person's edit that a swap
// left there) is kept beside that file under a conflict name, whose
// relative path is added to `kept`. Failures are ignored: what could not
// be moved stays for the next sweep.
void remove_leftover_temps(FolderTree& tree, std::string_view dir, const OurBytes& ours,
                           std::vector<std::string>& kept);

// How a conditional write went.
enum class Written {
  Done,
  Edited,  // what was at the path is not the bytes it was to replace: left as it is
  Taken,   // something appeared at a path that was to be new: left as it is
};

// Writes `bytes` at `rel` so that a reader or a crash never sees a partial
// file: missing folders are made, the bytes go to the hidden fresh sibling
// (created anew, never through a link) and are flushed, then take the
// path's place only where they may:
//   - `replaces` none: only where nothing is (a rename that replaces nothing;
//     Taken when a file appeared meanwhile);
//   - `replaces` a hash: only a regular file holding exactly those bytes.
//     The new bytes and the file exchange names in one step, and what came
//     out is hashed: not those bytes (an edit saved meanwhile, whether in
//     place or by rename) exchanges back, Edited. What the exchange back
//     brings out goes only when it is the new bytes; a second save that
//     landed in between is kept under a conflict name (added to `kept`).
//     Should the exchange back fail, the edit is kept so too and the path
//     keeps the new bytes (Done). The replaced bytes are read once more
//     after they are removed: a program that still had that file open and
//     wrote to it meanwhile has its bytes kept under a conflict name. On a
//     volume that cannot exchange, the file is hashed again just before a
//     plain rename: an edit saved in between those two steps is the one
//     that can be lost.
// A temp an earlier write left at the path's names is taken up as
// remove_leftover_temps() does. The folder is marked changed in the tree.
// On failure or refusal the new bytes go and the path is as it was. A path
// without a last component is EINVAL "no parent folder".
Io<Written> write_file(FolderTree& tree, std::string_view rel, std::string_view bytes,
                       const std::optional<std::string>& replaces, std::vector<std::string>& kept);

// Renames `from` to `to` (both relative; `to`'s folder made) without
// replacing anything but `from` itself under another letter case.
Io<void> rename_entry(FolderTree& tree, std::string_view from, std::string_view to);

}  // namespace corvenly::vault
