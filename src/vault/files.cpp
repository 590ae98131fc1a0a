#include "vault/files.hpp"

#include <cerrno>
#include <cstdint>

#include "common/crypto.hpp"

namespace corvenly::vault {
namespace {

using files::RenameMode;

constexpr std::string_view kTempSuffix = ".corvenly-tmp";
constexpr std::string_view kFreshSuffix = ".corvenly-new";
// Where a copy is moved to be removed, so what goes is what was checked.
constexpr std::string_view kGoneSuffix = ".corvenly-gone";
// A person's bytes read back to be kept; a Markdown copy is far smaller.
constexpr std::uint64_t kMostKeptBytes = std::uint64_t{1} << 30;
constexpr unsigned kMostConflictNames = 99;

// "a//b/./c/" as "a/b/c".
std::string normal(std::string_view rel) {
  std::string out;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty()) out.push_back('/');
    out.append(part);
  }
  return out;
}

// No flag of renameat2 on this volume.
bool cannot(const IoError& e) { return e.code == EINVAL; }

}  // namespace

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

std::string dir_of(std::string_view rel) {
  const std::string n = normal(rel);
  const auto cut = n.rfind('/');
  return cut == std::string::npos ? std::string() : n.substr(0, cut);
}

std::string name_of(std::string_view rel) {
  const std::string n = normal(rel);
  const auto cut = n.rfind('/');
  return cut == std::string::npos ? n : n.substr(cut + 1);
}

Io<const Folder*> FolderTree::folder(std::string_view dir, bool create) {
  const std::string key = normal(dir);
  if (key.empty()) return &root_;
  if (const auto it = open_.find(key); it != open_.end()) return &it->second;
  auto opened = seam_.open_folder_in(root_, key, false);
  if (!opened && opened.error().code == ENOENT && create) {
    opened = seam_.open_folder_in(root_, key, true);
    if (opened) {
      // New folders: their names must reach stable storage with them.
      for (std::string d = key; !d.empty(); d = dir_of(d)) changed(dir_of(d));
    }
  }
  if (!opened) return std::unexpected(opened.error());
  return &open_.emplace(key, std::move(*opened)).first->second;
}

Io<const Folder*> FolderTree::folder_of(std::string_view rel, bool create) {
  return folder(dir_of(rel), create);
}

void FolderTree::forget(std::string_view dir) {
  const std::string key = normal(dir);
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->first == key || it->first.starts_with(key + "/")) {
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  changed_.erase(key);
}

void FolderTree::changed(std::string_view dir) { changed_.insert(normal(dir)); }

void FolderTree::flush() {
  for (const auto& dir : changed_) {
    if (const auto f = folder(dir)) (void)seam_.sync(**f);
  }
  changed_.clear();
}

Io<std::optional<files::Status>> entry_at(FolderTree& tree, std::string_view rel) {
  const auto folder = tree.folder_of(rel);
  if (!folder) {
    if (folder.error().code == ENOENT) return std::optional<files::Status>{};
    return std::unexpected(folder.error());
  }
  return tree.seam().entry(**folder, name_of(rel));
}

Io<std::optional<Hashed>> hash_at(FolderTree& tree, std::string_view rel) {
  const auto folder = tree.folder_of(rel);
  if (!folder) {
    if (folder.error().code == ENOENT) return std::optional<Hashed>{};
    return std::unexpected(folder.error());
  }
  auto file = tree.seam().open_file(**folder, name_of(rel));
  if (!file) {
    if (file.error().code == ENOENT || file.error().code == ELOOP) return std::optional<Hashed>{};
    return std::unexpected(file.error());
  }
  auto digest = files::sha256_hex(tree.seam(), *file);
  if (!digest) return std::unexpected(digest.error());
  return std::optional<Hashed>(Hashed{std::move(*digest), file->status()});
}

Io<std::optional<std::string>> file_sha256(FolderTree& tree, std::string_view rel) {
  auto hashed = hash_at(tree, rel);
  if (!hashed) return std::unexpected(hashed.error());
  if (!*hashed) return std::optional<std::string>{};
  return std::optional<std::string>(std::move((*hashed)->sha256));
}

std::string fresh_name_for(std::string_view name) {
  return "." + std::string(name) + std::string(kFreshSuffix);
}

std::string temp_name_for(std::string_view name) {
  return "." + std::string(name) + std::string(kTempSuffix);
}

std::string gone_name_for(std::string_view name) {
  return "." + std::string(name) + std::string(kGoneSuffix);
}

bool is_temp_name(std::string_view name) {
  return !temp_owner(name).empty();
}

std::string conflict_name_for(std::string_view name, unsigned n) {
  constexpr std::string_view kSidecar = ".annotations.json";
  std::size_t cut = name.size();
  if (name.ends_with(kSidecar) && name.size() > kSidecar.size()) {
    cut = name.size() - kSidecar.size();
  } else if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    cut = dot;
  }
  const std::string mark = n <= 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")";
  return std::string(name.substr(0, cut)) + mark + std::string(name.substr(cut));
}

namespace {

// Removed, then read once more through the descriptor hashed: what a
// program that had it open wrote to it between the look and the removal
// is still there, and only there.
Removal removed_reading_back(FileSeam& seam, const files::File& file, std::string_view sha256) {
  Removal out{Removal::Kind::Removed, {}, {}};
  const auto after = files::sha256_hex(seam, file);
  if (!after || *after != sha256) {
    auto late = files::read_all(seam, file, kMostKeptBytes);
    if (late) out.late = std::move(*late);
  }
  return out;
}

// The regular file at `name` removed only while it holds `sha256`, by
// name: for names only this program writes to.
Io<Removal> unlink_if_holds(FileSeam& seam, const Folder& folder, std::string_view name, std::string_view sha256) {
  auto file = seam.open_file(folder, name);
  if (!file) {
    if (file.error().code == ENOENT || file.error().code == ELOOP) return Removal{};
    return std::unexpected(file.error());
  }
  const std::string before = CORVENLY_TRY_IO(files::sha256_hex(seam, *file));
  if (before != sha256) return Removal{Removal::Kind::Other, {}, {}};
  if (auto removed = seam.remove(folder, name); !removed) {
    if (removed.error().code == ENOENT) return Removal{};
    return std::unexpected(removed.error());
  }
  return removed_reading_back(seam, *file, sha256);
}

Io<std::string> move_aside(FileSeam& seam, const Folder& folder, std::string_view from, std::string_view owner);

// Renames `from` to `to` where nothing is: NoReplace, or a look then a
// rename on a volume without it. EEXIST when something is there.
Io<void> rename_where_nothing_is(FileSeam& seam, const Folder& folder, std::string_view from, std::string_view to) {
  auto moved = seam.rename(folder, from, folder, to, RenameMode::NoReplace);
  if (moved || !cannot(moved.error())) return moved;
  if (CORVENLY_TRY_IO(seam.entry(folder, to))) return std::unexpected(files::io_error(EEXIST));
  return seam.rename(folder, from, folder, to, RenameMode::Replace);
}

}  // namespace

Io<Removal> remove_if_holds(FileSeam& seam, const Folder& folder, std::string_view name,
                            std::string_view sha256, bool still_listed) {
  if (!still_listed) return unlink_if_holds(seam, folder, name, sha256);
  auto file = seam.open_file(folder, name);
  if (!file) {
    if (file.error().code == ENOENT || file.error().code == ELOOP) return Removal{};
    return std::unexpected(file.error());
  }
  const std::string before = CORVENLY_TRY_IO(files::sha256_hex(seam, *file));
  if (before != sha256) return Removal{Removal::Kind::Other, {}, {}};
  // Moved aside first and looked at there: an editor's save by rename that
  // lands at the name meanwhile is what moves, and comes back, rather than
  // what goes. Cut short here, the hidden name is taken up by the next
  // sweep as a temp is (ours goes, anything else is kept in sight).
  const std::string aside = gone_name_for(name);
  if (auto moved = rename_where_nothing_is(seam, folder, name, aside); !moved) {
    if (moved.error().code == ENOENT) return Removal{};
    return std::unexpected(moved.error());
  }
  auto moved = seam.open_file(folder, aside);
  bool checked = moved && moved->status().identity == file->status().identity;
  if (checked) {
    const auto held = files::sha256_hex(seam, *moved);
    checked = held && *held == sha256;
  }
  if (!checked) {
    // Not what was looked at: back at its name, or beside it when the name
    // was taken again meanwhile.
    Removal out{Removal::Kind::Other, {}, {}};
    if (auto back = rename_where_nothing_is(seam, folder, aside, name); back) return out;
    if (auto where = move_aside(seam, folder, aside, name)) {
      out.kept = *where;
      return out;
    }
    return std::unexpected(files::io_error(EEXIST));  // it stays hidden, for the next sweep
  }
  if (auto removed = seam.remove(folder, aside); !removed && removed.error().code != ENOENT) {
    // Back at its name where it can be, for the next try.
    (void)rename_where_nothing_is(seam, folder, aside, name);
    return std::unexpected(removed.error());
  }
  Removal out = removed_reading_back(seam, *file, sha256);
  // Saved by rename at the name while the copy was aside: the person's.
  if (const auto there = seam.entry(folder, name); there && *there) out.kept = std::string(name);
  return out;
}

Io<std::string> keep_bytes(FileSeam& seam, const Folder& folder, std::string_view name,
                           std::string_view bytes, bool at_name) {
  for (unsigned n = at_name ? 0 : 1; n <= kMostConflictNames; ++n) {
    const std::string target = n == 0 ? std::string(name) : conflict_name_for(name, n);
    auto written = files::write_new_file(seam, folder, target, bytes);
    if (written) return target;
    if (written.error().code != EEXIST) return std::unexpected(written.error());
  }
  return std::unexpected(files::io_error(EEXIST));
}

namespace {

// Moves `from` to the first free conflict name of `owner`: its name.
Io<std::string> move_aside(FileSeam& seam, const Folder& folder, std::string_view from,
                           std::string_view owner) {
  for (unsigned n = 1; n <= kMostConflictNames; ++n) {
    const std::string target = conflict_name_for(owner, n);
    auto moved = seam.rename(folder, from, folder, target, RenameMode::NoReplace);
    if (moved) return target;
    if (moved.error().code == EEXIST) continue;
    if (!cannot(moved.error())) return std::unexpected(moved.error());
    // No such rename here: look, then rename.
    const auto there = CORVENLY_TRY_IO(seam.entry(folder, target));
    if (there) continue;
    CORVENLY_TRY_IO_VOID(seam.rename(folder, from, folder, target, RenameMode::Replace));
    return target;
  }
  return std::unexpected(files::io_error(EEXIST));
}

std::string joined(std::string_view dir, std::string_view name) {
  return dir.empty() ? std::string(name) : std::string(dir) + "/" + std::string(name);
}

// A temp beside `owner` that is not known to hold bytes of ours: it goes
// when it holds the bytes of `owner` itself (nothing is lost), else it is
// kept under a conflict name. Links and other entries are left alone.
void settle_temp(FolderTree& tree, std::string_view dir, const Folder& folder, std::string_view temp,
                 std::string_view owner, const OurBytes& ours, std::vector<std::string>& kept) {
  FileSeam& seam = tree.seam();
  auto file = seam.open_file(folder, temp);
  if (!file) return;
  const auto held = files::sha256_hex(seam, *file);
  if (!held) return;
  bool duplicate = ours.contains(*held);
  if (!duplicate) {
    if (auto beside = seam.open_file(folder, owner)) {
      const auto owner_hash = files::sha256_hex(seam, *beside);
      duplicate = owner_hash && *owner_hash == *held;
    }
  }
  if (duplicate) {
    const auto removed = remove_if_holds(seam, folder, temp, *held, false);
    if (removed && removed->kind == Removal::Kind::Removed) {
      tree.changed(dir);
      if (removed->late) {
        if (auto where = keep_bytes(seam, folder, owner, *removed->late, false)) kept.push_back(joined(dir, *where));
      }
      return;
    }
    if (!removed || removed->kind != Removal::Kind::Other) return;
  }
  if (auto where = move_aside(seam, folder, temp, owner)) {
    tree.changed(dir);
    kept.push_back(joined(dir, *where));
  }
}

}  // namespace

std::string temp_owner(std::string_view name) {
  for (const std::string_view suffix : {kTempSuffix, kFreshSuffix, kGoneSuffix}) {
    if (name.size() > suffix.size() + 1 && name.front() == '.' && name.ends_with(suffix)) {
      return std::string(name.substr(1, name.size() - 1 - suffix.size()));
    }
  }
  return {};
}

void remove_leftover_temps(FolderTree& tree, std::string_view dir, const OurBytes& ours,
                           std::vector<std::string>& kept) {
  const auto folder = tree.folder(dir);
  if (!folder) return;
  const auto entries = tree.seam().list(**folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.status.kind != files::Kind::Regular) continue;
    const std::string owner = temp_owner(e.name);
    if (owner.empty()) continue;
    if (e.name.ends_with(kFreshSuffix)) {
      // Only ever written by a write of ours, and never swapped with anything.
      if (tree.seam().remove(**folder, e.name)) tree.changed(dir);
      continue;
    }
    settle_temp(tree, dir, **folder, e.name, owner, ours, kept);
  }
}

Io<Written> write_file(FolderTree& tree, std::string_view rel, std::string_view bytes,
                       const std::optional<std::string>& replaces, std::vector<std::string>& kept) {
  const std::string name = name_of(rel);
  if (name.empty()) return std::unexpected(IoError{EINVAL, "no parent folder"});
  const std::string dir = dir_of(rel);
  FileSeam& seam = tree.seam();
  const Folder& folder = *CORVENLY_TRY_IO(tree.folder(dir, true));
  const std::string fresh = fresh_name_for(name);
  const std::string temp = temp_name_for(name);
  const std::string ours = sha256_hex(bytes);
  const auto keep = [&](const std::string& where) { kept.push_back(joined(dir, where)); };

  // What an earlier write left: the fresh name is ours to replace; at the
  // temp name only bytes of ours go, and a link (no file of anyone's).
  (void)seam.remove(folder, fresh);
  if (const auto there = seam.entry(folder, temp); there && *there) {
    if ((**there).kind == files::Kind::Link) {
      (void)seam.remove(folder, temp);
    } else {
      OurBytes known{ours};
      if (replaces) known.insert(*replaces);
      settle_temp(tree, dir, folder, temp, name, known, kept);
    }
  }
  CORVENLY_TRY_IO_VOID(files::write_new_file(seam, folder, fresh, bytes));

  // The new bytes leave the name they are at unless they took the path's
  // place; what else is there stays (kept aside when it is not ours).
  const auto drop_ours = [&](const std::string& at) {
    const auto removed = remove_if_holds(seam, folder, at, ours, false);
    if (removed && removed->kind == Removal::Kind::Other) {
      if (auto where = move_aside(seam, folder, at, name)) keep(*where);
    } else if (removed && removed->late) {
      if (auto where = keep_bytes(seam, folder, name, *removed->late, false)) keep(*where);
    }
  };
  const auto finish = [&](const std::string& at, Io<Written> result) -> Io<Written> {
    if (!result || *result != Written::Done) drop_ours(at);
    tree.changed(dir);
    return result;
  };
  // What is at the path now, by its bytes: none for nothing there or no
  // regular file of ours.
  const auto bytes_at_path = [&]() -> Io<std::optional<std::string>> {
    auto file = seam.open_file(folder, name);
    if (!file) {
      if (file.error().code == ENOENT) return std::optional<std::string>{};
      return std::optional<std::string>(std::string());  // a link, folder or pipe: not ours
    }
    auto digest = files::sha256_hex(seam, *file);
    if (!digest) return std::unexpected(digest.error());
    return std::optional<std::string>(std::move(*digest));
  };
  // Where nothing is, with no flag of renameat2: look, then rename.
  const auto place_where_nothing_is = [&](const std::string& at) -> Io<Written> {
    auto placed = seam.rename(folder, at, folder, name, RenameMode::NoReplace);
    if (placed) return finish(at, Written::Done);
    if (placed.error().code == EEXIST) return finish(at, Written::Taken);
    if (!cannot(placed.error())) return finish(at, std::unexpected(placed.error()));
    const auto there = seam.entry(folder, name);
    if (!there) return finish(at, std::unexpected(there.error()));
    if (*there) return finish(at, Written::Taken);
    auto moved = seam.rename(folder, at, folder, name, RenameMode::Replace);
    if (!moved) return finish(at, std::unexpected(moved.error()));
    return finish(at, Written::Done);
  };
  // No exchange on this volume: one more look just before the rename.
  const auto replace_without_exchange = [&](const std::string& at) -> Io<Written> {
    const auto now_there = bytes_at_path();
    if (!now_there) return finish(at, std::unexpected(now_there.error()));
    if (*now_there && **now_there != *replaces) return finish(at, Written::Edited);
    auto moved = seam.rename(folder, at, folder, name, RenameMode::Replace);
    if (!moved) return finish(at, std::unexpected(moved.error()));
    return finish(at, Written::Done);
  };

  if (!replaces) return place_where_nothing_is(fresh);

  // The exchange goes from the temp name, so the fresh name only ever holds
  // our bytes (a sweep may always remove it).
  if (auto staged = seam.rename(folder, fresh, folder, temp, RenameMode::NoReplace); !staged) {
    if (cannot(staged.error())) return replace_without_exchange(fresh);
    return finish(fresh, std::unexpected(staged.error()));
  }
  auto exchanged = seam.rename(folder, temp, folder, name, RenameMode::Exchange);
  if (!exchanged) {
    // The file went meanwhile (the person deleted it): nothing to replace.
    if (exchanged.error().code == ENOENT) return place_where_nothing_is(temp);
    if (cannot(exchanged.error())) return replace_without_exchange(temp);
    return finish(temp, std::unexpected(exchanged.error()));
  }
  // What was at the path is now at the temp name: the recorded bytes, or an
  // edit saved since the path was last looked at.
  const auto replaced = remove_if_holds(seam, folder, temp, *replaces, false);
  if (replaced && replaced->kind != Removal::Kind::Other) {
    if (replaced->late) {
      if (auto where = keep_bytes(seam, folder, name, *replaced->late, false)) keep(*where);
    }
    tree.changed(dir);
    return Written::Done;
  }
  if (auto back = seam.rename(folder, temp, folder, name, RenameMode::Exchange); !back) {
    // Ours stays at the path; theirs goes beside it, in sight.
    auto where = move_aside(seam, folder, temp, name);
    if (!where) return std::unexpected(back.error());  // both stay, for the next sweep
    keep(*where);
    tree.changed(dir);
    return Written::Done;
  }
  // Theirs is at the path again; at the temp is what was at the path
  // meanwhile: our bytes, or a second save, which is kept.
  drop_ours(temp);
  tree.changed(dir);
  return Written::Edited;
}

Io<void> rename_entry(FolderTree& tree, std::string_view from, std::string_view to) {
  FileSeam& seam = tree.seam();
  const Folder& source = *CORVENLY_TRY_IO(tree.folder_of(from));
  const Folder& target = *CORVENLY_TRY_IO(tree.folder_of(to, true));
  const std::string from_name = name_of(from);
  const std::string to_name = name_of(to);
  auto moved = seam.rename(source, from_name, target, to_name, RenameMode::NoReplace);
  if (!moved && (cannot(moved.error()) || moved.error().code == EEXIST)) {
    // Only the file itself may be there, under another letter case (a
    // volume that ignores case), and then a plain rename changes its name.
    const auto a = seam.entry(source, from_name);
    const auto b = seam.entry(target, to_name);
    if (!a || !b) return std::unexpected((!a ? a : b).error());
    if (*b && !(*a && (**a).identity == (**b).identity)) return std::unexpected(files::io_error(EEXIST));
    moved = seam.rename(source, from_name, target, to_name, RenameMode::Replace);
  }
  if (!moved) return std::unexpected(moved.error());
  tree.changed(dir_of(from));
  tree.changed(dir_of(to));
  return {};
}

}  // namespace corvenly::vault
