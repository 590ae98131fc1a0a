#include "vault/files.hpp"

#include <algorithm>
#include <cerrno>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace corvenly::vault {
namespace {

namespace fs = std::filesystem;

fs::path folder_or_dot(const fs::path& p) { return p.empty() ? fs::path(".") : p; }

constexpr std::string_view kTempSuffix = ".corvenly-tmp";

}  // namespace

fs::path temp_path_for(const fs::path& path) {
  return path.parent_path() /
         ("." + text::lossy_utf8(path.filename().native()) + std::string(kTempSuffix));
}

bool is_temp_name(std::string_view name) {
  return name.size() > kTempSuffix.size() && name.front() == '.' && name.ends_with(kTempSuffix);
}

void remove_leftover_temps(FileSystem& fs, const fs::path& folder) {
  const auto names = fs.regular_files(folder_or_dot(folder));
  if (!names) return;
  for (const auto& name : *names) {
    if (is_temp_name(name)) (void)fs.remove_file(folder / name);
  }
}

std::string sha256_hex(std::string_view bytes) { return crypto::sha256_hex(bytes); }

Io<std::optional<std::string>> file_sha256(const fs::path& path) {
  return RealFileSystem::instance().hash_file(path);
}

Io<std::optional<std::string>> file_sha256(FileSystem& fs, const fs::path& path) {
  return fs.hash_file(path);
}

void PendingSyncs::add(const fs::path& folder) {
  const fs::path f = folder_or_dot(folder);
  if (std::find(folders_.begin(), folders_.end(), f) == folders_.end()) folders_.push_back(f);
}

void PendingSyncs::flush(FileSystem& fs) {
  for (const auto& f : folders_) (void)fs.sync_directory(f);
  folders_.clear();
}

Io<void> write_atomic(const fs::path& path, std::string_view bytes) {
  return write_atomic(RealFileSystem::instance(), path, bytes);
}

Io<void> write_atomic(FileSystem& fs, const fs::path& path, std::string_view bytes,
                      PendingSyncs* defer) {
  if (!path.has_parent_path()) return std::unexpected(IoError{EINVAL, "no parent folder"});
  const fs::path parent = path.parent_path();

  // Remember which folders are new: their own parents must be flushed too,
  // or a crash could lose the folder with the file in it.
  PendingSyncs local;
  PendingSyncs& syncs = defer != nullptr ? *defer : local;
  const auto there = fs.entry(parent);
  if (!there || !*there) {
    for (fs::path p = parent; !p.empty(); p = p.parent_path()) {
      const auto e = fs.entry(p);
      if (e && *e) break;
      if (p.has_parent_path()) syncs.add(p.parent_path());
      if (p == p.parent_path()) break;
    }
    if (auto made = fs.create_directories(parent); !made) return made;
  }

  const fs::path temp = temp_path_for(path);
  // A temp left by a crash is ours to replace; removing it first lets the
  // new one be created exclusively.
  (void)fs.remove_file(temp);
  if (auto written = fs.write_new_file(temp, bytes); !written) return written;
  if (auto moved = fs.rename(temp, path); !moved) {
    (void)fs.remove_file(temp);
    return moved;
  }
  syncs.add(parent);
  if (defer == nullptr) local.flush(fs);
  return {};
}

}  // namespace corvenly::vault
