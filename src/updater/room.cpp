/*
 * Measures disk room: the bytes a file system still grants, an estimate of what a tree takes, and
 * whether a failure came from a full disk. The estimate adds up rounded sizes over a tree walk,
 * and the full-disk test joins the free byte count with an attempt to create a file. Questions
 * that cannot be answered give nullopt, or false for the full-disk test.
 */
#include "updater/room.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "updater/tree_walk.hpp"

namespace corvenly::updater {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kBlock = 4096;

std::uint64_t on_disk(const files::Status& status) {
  if (status.kind != files::Kind::Regular) return kBlock;
  // Rounds up to whole blocks: 1 byte counts as 4096, 4097 bytes as 8192, and an empty file as 0.
  return (status.size + kBlock - 1) / kBlock * kBlock;
}

std::optional<std::uint64_t> folder_bytes(files::FileSeam& seam, const files::Folder& folder) {
  // The walk reports what lies below the folder, so the folder's own block is counted first.
  std::uint64_t total = kBlock;
  bool walked = true;
  TreeVisitor visitor;
  visitor.enter = [&](const files::Folder&, const files::Entry& entry, const std::string&) {
    total += on_disk(entry.status);
    return entry.status.kind == files::Kind::Folder;
  };
  visitor.failed = [&](const std::string&, const files::IoError&) {
    // One failure voids the sum, since a partial total would understate the tree.
    walked = false;
    return false;
  };
  walk_tree(seam, folder, visitor);
  if (!walked) return std::nullopt;
  return total;
}

}  // namespace

std::optional<std::uint64_t> free_bytes(const fs::path& path, files::FileSeam& seam) {
  const auto folder = seam.open_folder(path);
  if (!folder) return std::nullopt;
  const auto bytes = seam.free_bytes(*folder);
  if (!bytes) return std::nullopt;
  return *bytes;
}

std::optional<std::uint64_t> tree_bytes(const fs::path& path, files::FileSeam& seam) {
  const auto parent = seam.open_folder(path.parent_path());
  if (!parent) return std::nullopt;
  const auto entry = seam.entry(*parent, path.filename().string());
  if (!entry || !*entry) return std::nullopt;
  if ((*entry)->kind != files::Kind::Folder) return on_disk(**entry);
  const auto folder = seam.open_folder_in(*parent, path.filename().string());
  if (!folder) return std::nullopt;
  return folder_bytes(seam, *folder);
}

bool disk_is_full(const fs::path& path, files::FileSeam& seam) {
  const auto folder = seam.open_folder(path);
  if (!folder) return false;
  const auto free = seam.free_bytes(*folder);
  if (free && *free < kFullDiskBytes) return true;
  // Bytes to spare, yet no inode left or a quota reached: a new empty file
  // tells.
  const std::string probe = ".room-" + std::to_string(::getpid());
  auto made = seam.create_file(*folder, probe, 0600);
  // Other refusals, such as a missing permission or a probe name already taken, say nothing about
  // room and give false.
  if (!made) return is_no_room(made.error().code);
  (void)seam.remove(*folder, probe);
  return false;
}

bool is_no_room(int code) { return code == ENOSPC || code == EDQUOT; }

bool says_no_room(std::string_view message) {
  for (const std::string_view text : {std::string_view("No space left on device"), std::string_view("Disk quota exceeded"),
                                      std::string_view(std::strerror(ENOSPC)), std::string_view(std::strerror(EDQUOT))}) {
    if (message.find(text) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace corvenly::updater
