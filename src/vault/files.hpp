#pragma once
// Hashing and atomic writing of the Markdown folder's files. Synchronous,
// on the calling thread; no locks, no store.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault/file_system.hpp"

namespace corvenly::vault {

// SHA-256 of the bytes as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// The file's hash text; nullopt when nothing is at the path; any other
// failure (a folder in its place, no permission) is the error.
Io<std::optional<std::string>> file_sha256(const std::filesystem::path& path);
Io<std::optional<std::string>> file_sha256(FileSystem& fs, const std::filesystem::path& path);

// Folders whose new entries still need flushing: a batch of writes flushes
// each folder once at its end instead of once per file.
class PendingSyncs {
 public:
  void add(const std::filesystem::path& folder);
  // Flushes every folder added; failures are ignored (the entries are in
  // place either way). Empties the set.
  void flush(FileSystem& fs);

 private:
  std::vector<std::filesystem::path> folders_;
};

// The hidden sibling ".{name}.corvenly-tmp" that write_atomic writes first.
std::filesystem::path temp_path_for(const std::filesystem::path& path);
// Whether a file name is such a temp name.
bool is_temp_name(std::string_view name);
// Removes the temp files that writes killed part-way left in the folder
// (nothing else); failures are ignored.
void remove_leftover_temps(FileSystem& fs, const std::filesystem::path& folder);

// Writes the bytes so that a reader or a crash never sees a partial file:
// missing parent folders are created, the bytes go to the hidden sibling
// ".{name}.corvenly-tmp" (created fresh, never through a link), are flushed,
// and the temp is renamed onto the path; then the folder is flushed, or added
// to `defer` to be flushed later. On failure the temp is removed and the
// target is as it was. A path without a parent is EINVAL "no parent folder".
Io<void> write_atomic(const std::filesystem::path& path, std::string_view bytes);
Io<void> write_atomic(FileSystem& fs, const std::filesystem::path& path, std::string_view bytes,
                      PendingSyncs* defer = nullptr);

}  // namespace corvenly::vault
