#pragma once
// The Markdown folder's file seam: every file operation the folder work makes
// goes through here, so tests can fail any single step (crash safety).
// Implementations are synchronous, take no locks and keep no state.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvenly::vault {

// An operating-system failure: `code` is the errno value (ENOENT tells
// "nothing there"), `text` the system's description.
struct IoError {
  int code = 0;
  std::string text;
};

template <class T>
using Io = std::expected<T, IoError>;

IoError io_error_from_errno(int code);

// Which file an entry is, so two names of one file can be recognised.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool regular = false;  // a regular file itself, not a link, folder or other kind
  bool operator==(const FileIdentity&) const = default;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Lower-case hex SHA-256 of the whole file (links followed); nullopt when
  // nothing is there. A folder, pipe, device or socket in its place is an
  // error; it never blocks on one.
  virtual Io<std::optional<std::string>> hash_file(const std::filesystem::path& path) = 0;
  // The entry itself, links not followed (a dangling link is an entry);
  // nullopt when nothing is there.
  virtual Io<std::optional<FileIdentity>> entry(const std::filesystem::path& path) = 0;
  // mkdir -p with mode 0777 before the umask; existing folders are fine.
  virtual Io<void> create_directories(const std::filesystem::path& path) = 0;
  // Creates a new file (never through a link, never over an existing entry)
  // with mode 0666 before the umask, writes all bytes and flushes them to
  // stable storage. On failure nothing it created is left behind.
  virtual Io<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) = 0;
  // rename(2): replaces what is at `to`.
  virtual Io<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Flushes a folder's entries (a rename or a new name in it) to stable storage.
  virtual Io<void> sync_directory(const std::filesystem::path& path) = 0;
  // unlink(2) of a file or link.
  virtual Io<void> remove_file(const std::filesystem::path& path) = 0;
  // rmdir(2): only an empty folder.
  virtual Io<void> remove_directory(const std::filesystem::path& path) = 0;
  // Names of the regular files directly in the folder (links and folders
  // left out); none when the folder is not there.
  virtual Io<std::vector<std::string>> regular_files(const std::filesystem::path& folder) = 0;
};

// The real file system (POSIX calls).
class RealFileSystem final : public FileSystem {
 public:
  Io<std::optional<std::string>> hash_file(const std::filesystem::path& path) override;
  Io<std::optional<FileIdentity>> entry(const std::filesystem::path& path) override;
  Io<void> create_directories(const std::filesystem::path& path) override;
  Io<void> write_new_file(const std::filesystem::path& path, std::string_view bytes) override;
  Io<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override;
  Io<void> sync_directory(const std::filesystem::path& path) override;
  Io<void> remove_file(const std::filesystem::path& path) override;
  Io<void> remove_directory(const std::filesystem::path& path) override;
  Io<std::vector<std::string>> regular_files(const std::filesystem::path& folder) override;

  // The shared instance (stateless).
  static RealFileSystem& instance();
};

}  // namespace corvenly::vault
