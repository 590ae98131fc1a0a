#include "vault/files.hpp"

#include <cerrno>

#include "common/crypto.hpp"

namespace corvenly::vault {
namespace {

using files::RenameMode;

constexpr std::string_view kTempSuffix = ".corvenly-tmp";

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

std::string temp_name_for(std::string_view name) {
  return "." + std::string(name) + std::string(kTempSuffix);
}

bool is_temp_name(std::string_view name) {
  return name.size() > kTempSuffix.size() && name.front() == '.' && name.ends_with(kTempSuffix);
}

void remove_leftover_temps(FolderTree& tree, std::string_view dir) {
  const auto folder = tree.folder(dir);
  if (!folder) return;
  const auto entries = tree.seam().list(**folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.status.kind == files::Kind::Regular && is_temp_name(e.name)) {
      (void)tree.seam().remove(**folder, e.name);
    }
  }
}

Io<Written> write_file(FolderTree& tree, std::string_view rel, std::string_view bytes,
                       const std::optional<std::string>& replaces) {
  const std::string name = name_of(rel);
  if (name.empty()) return std::unexpected(IoError{EINVAL, "no parent folder"});
  const std::string dir = dir_of(rel);
  FileSeam& seam = tree.seam();
  const Folder& folder = *CORVENLY_TRY_IO(tree.folder(dir, true));

  const std::string temp = temp_name_for(name);
  // A temp left by a crash is ours to replace; removing it first lets the
  // new one be created exclusively.
  (void)seam.remove(folder, temp);
  CORVENLY_TRY_IO_VOID(files::write_new_file(seam, folder, temp, bytes));
  const auto settle = [&](Io<Written> result) -> Io<Written> {
    if (!result || *result != Written::Done) (void)seam.remove(folder, temp);
    if (result && *result == Written::Done) tree.changed(dir);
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

  if (!replaces) {
    auto placed = seam.rename(folder, temp, folder, name, RenameMode::NoReplace);
    if (placed) return settle(Written::Done);
    if (placed.error().code == EEXIST) return settle(Written::Taken);
    if (!cannot(placed.error())) return settle(std::unexpected(placed.error()));
    // No such rename here: look, then rename.
    const auto there = seam.entry(folder, name);
    if (!there) return settle(std::unexpected(there.error()));
    if (*there) return settle(Written::Taken);
    auto moved = seam.rename(folder, temp, folder, name, RenameMode::Replace);
    if (!moved) return settle(std::unexpected(moved.error()));
    return settle(Written::Done);
  }

  auto exchanged = seam.rename(folder, temp, folder, name, RenameMode::Exchange);
  if (exchanged) {
    // What was at the path is now at the temp name: the recorded bytes,
    // or an edit saved since the path was last looked at.
    auto file = seam.open_file(folder, temp);
    std::optional<std::string> out;
    if (file) {
      if (auto digest = files::sha256_hex(seam, *file)) out = std::move(*digest);
    }
    if (out == *replaces) {
      (void)seam.remove(folder, temp);  // the bytes replaced
      return settle(Written::Done);
    }
    if (auto back = seam.rename(folder, temp, folder, name, RenameMode::Exchange); !back) {
      return std::unexpected(back.error());  // both stay: ours at the path, theirs at the temp
    }
    return settle(Written::Edited);
  }
  if (exchanged.error().code == ENOENT) {
    // The file went meanwhile (the person deleted it): nothing to replace.
    auto placed = seam.rename(folder, temp, folder, name, RenameMode::NoReplace);
    if (placed) return settle(Written::Done);
    if (placed.error().code == EEXIST) return settle(Written::Taken);
    return settle(std::unexpected(placed.error()));
  }
  if (!cannot(exchanged.error())) return settle(std::unexpected(exchanged.error()));
  // No exchange on this volume: one more look just before the rename.
  const auto now_there = bytes_at_path();
  if (!now_there) return settle(std::unexpected(now_there.error()));
  if (*now_there && **now_there != *replaces) return settle(Written::Edited);
  auto moved = seam.rename(folder, temp, folder, name, RenameMode::Replace);
  if (!moved) return settle(std::unexpected(moved.error()));
  return settle(Written::Done);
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
