#pragma once
// The one file seam: the files of the person's folders (the Markdown folder,
// the watched folder) and of an update's stage are reached through here.
// A folder is opened once and everything below it is opened beneath its
// descriptor, one component at a time, never through a link and never
// blocking on a pipe or a device; type and identity are read from the
// descriptor handed out, and what is checked, hashed or read afterwards is
// that descriptor, never the path again. Tests put a fault-injecting twin in
// its place (tests/support/faulty_file_seam.hpp).
//
// Errors are the system's errno with its text, except where a line says
// otherwise. Implementations keep no state and take no locks; any thread,
// one thread at a time per handle.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.hpp"

namespace corvenly::files {

// `code` is the errno value (ENOENT tells "nothing there"), `text` the
// sentence shown in reports.
struct IoError {
  int code = 0;
  std::string text;
  bool operator==(const IoError&) const = default;
};

template <class T>
using Io = std::expected<T, IoError>;

// The system's text for an errno value.
IoError io_error(int code);

enum class Kind { Regular, Folder, Link, Other };

// Which file an entry or descriptor is, so two names of one file, or a file
// swapped for another between two looks, can be told.
struct Identity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const Identity&) const = default;
};

struct Status {
  Identity identity;
  Kind kind = Kind::Other;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;  // since the epoch
  std::int64_t changed_ns = 0;   // the inode's change time
  mode_t mode = 0;               // permission bits
  uid_t owner = 0;

  // The same file, its length and both times as they were: nothing was
  // written to it or put in its place in between.
  bool unchanged_since(const Status& earlier) const;
  bool operator==(const Status&) const = default;
};

Status status_of(const struct stat& st);

// An open descriptor (close-on-exec) and what fstat said of it when opened.
class Handle {
 public:
  Handle() = default;
  Handle(UniqueFd fd, Status status) : fd_(std::move(fd)), status_(status) {}
  int fd() const { return fd_.get(); }
  const Status& status() const { return status_; }
  explicit operator bool() const { return static_cast<bool>(fd_); }

 private:
  UniqueFd fd_;
  Status status_;
};

// A folder opened for reading its entries and as the base of what is below it.
class Folder : public Handle {
 public:
  using Handle::Handle;
};

// A regular file opened for reading (open_file) or a new one for writing
// (create_file).
class File : public Handle {
 public:
  using Handle::Handle;
};

struct Entry {
  std::string name;  // the entry's bytes as the folder holds them
  Status status;     // of the entry itself, a link not followed
};

enum class RenameMode {
  Replace,    // rename(2): whatever is at the target goes
  NoReplace,  // fails with EEXIST when anything is at the target
  Exchange,   // both must exist; they swap names in one step
};

class FileSeam {
 public:
  virtual ~FileSeam() = default;

  // The folder at an absolute path. Links in the path are followed (the
  // person's choice may be one); check where it led with path_of(). With
  // `create`, missing folders are made (0777 before the umask). ENOTDIR when
  // it is not a folder.
  virtual Io<Folder> open_folder(const std::filesystem::path& absolute, bool create = false) = 0;
  // The folder `rel` ("/"-separated; "" and "." are the base itself) beneath
  // `base`, each component opened without following a link: a link on the
  // way is ELOOP "<component> is a link, not a folder". ".." and absolute
  // paths are EINVAL. With `create`, missing components are made.
  virtual Io<Folder> open_folder_in(const Folder& base, std::string_view rel,
                                    bool create = false) = 0;
  // The regular file `name` directly in `folder`, for reading, opened without
  // following a link or blocking: a link is ELOOP "a link, not a file", a
  // folder EISDIR, a pipe, device or socket EINVAL "Not a regular file".
  virtual Io<File> open_file(const Folder& folder, std::string_view name) = 0;
  // A new file, for writing (never through a link, never over an entry:
  // EEXIST), `mode` before the umask.
  virtual Io<File> create_file(const Folder& folder, std::string_view name, mode_t mode = 0666) = 0;
  // A new folder `name` directly in `folder`, opened: never one that was
  // there already (EEXIST, whatever it is), `mode` before the umask.
  virtual Io<Folder> make_folder(const Folder& folder, std::string_view name, mode_t mode = 0777) = 0;

  // Up to into.size() bytes from `offset`; 0 at the end.
  virtual Io<std::size_t> read(const File& file, std::uint64_t offset,
                               std::span<std::byte> into) = 0;
  // Appends all the bytes.
  virtual Io<void> write(const File& file, std::string_view bytes) = 0;
  // Flushes a file's bytes, or a folder's entries, to stable storage.
  // Volumes that cannot flush count as done.
  virtual Io<void> sync(const Handle& handle) = 0;
  // fstat now.
  virtual Io<Status> status(const Handle& handle) = 0;

  // The entry `name` in `folder` itself (a link not followed); none when
  // nothing is there.
  virtual Io<std::optional<Status>> entry(const Folder& folder, std::string_view name) = 0;
  // Every entry of the folder but "." and "..", in the folder's order; an
  // entry whose status cannot be read is left out.
  virtual Io<std::vector<Entry>> list(const Folder& folder) = 0;
  // renameat2 between two folders. Exchange and NoReplace are EINVAL on a
  // volume that cannot do them (network and FUSE mounts, FAT drives).
  virtual Io<void> rename(const Folder& from, std::string_view from_name, const Folder& to,
                          std::string_view to_name, RenameMode mode) = 0;
  // Removes a file or link (not a folder).
  virtual Io<void> remove(const Folder& folder, std::string_view name) = 0;
  // Removes an empty folder.
  virtual Io<void> remove_folder(const Folder& folder, std::string_view name) = 0;

  // The bytes an unprivileged writer may still use on the handle's volume.
  virtual Io<std::uint64_t> free_bytes(const Handle& handle) = 0;
  // fchmod.
  virtual Io<void> set_mode(const Handle& handle, mode_t mode) = 0;
  // The mode of the entry `name` itself, which may be a folder this process
  // cannot open; never through a link.
  virtual Io<void> set_mode_of(const Folder& folder, std::string_view name, mode_t mode) = 0;
};

// The system's calls.
class SystemFileSeam final : public FileSeam {
 public:
  Io<Folder> open_folder(const std::filesystem::path& absolute, bool create = false) override;
  Io<Folder> open_folder_in(const Folder& base, std::string_view rel, bool create = false) override;
  Io<File> open_file(const Folder& folder, std::string_view name) override;
  Io<File> create_file(const Folder& folder, std::string_view name, mode_t mode = 0666) override;
  Io<Folder> make_folder(const Folder& folder, std::string_view name, mode_t mode = 0777) override;
  Io<std::size_t> read(const File& file, std::uint64_t offset, std::span<std::byte> into) override;
  Io<void> write(const File& file, std::string_view bytes) override;
  Io<void> sync(const Handle& handle) override;
  Io<Status> status(const Handle& handle) override;
  Io<std::optional<Status>> entry(const Folder& folder, std::string_view name) override;
  Io<std::vector<Entry>> list(const Folder& folder) override;
  Io<void> rename(const Folder& from, std::string_view from_name, const Folder& to,
                  std::string_view to_name, RenameMode mode) override;
  Io<void> remove(const Folder& folder, std::string_view name) override;
  Io<void> remove_folder(const Folder& folder, std::string_view name) override;
  Io<std::uint64_t> free_bytes(const Handle& handle) override;
  Io<void> set_mode(const Handle& handle, mode_t mode) override;
  Io<void> set_mode_of(const Folder& folder, std::string_view name, mode_t mode) override;

  // The shared instance (stateless).
  static SystemFileSeam& instance();
};

// --- Helpers over any seam: each of their steps goes through it ----------

// Lower-case hex SHA-256 of the file's bytes from its start, read in blocks
// of 64 KiB; `progress` runs after each block.
Io<std::string> sha256_hex(FileSeam& seam, const File& file,
                           const std::function<void()>& progress = {});
// The whole file, at most `limit` bytes: EFBIG "larger than <limit> bytes"
// beyond that. The buffer grows as the reads do, never to a size the file
// only claims.
Io<std::string> read_all(FileSeam& seam, const File& file, std::uint64_t limit);
// A new file `name` holding `bytes`, flushed; on any failure nothing of it
// is left.
Io<void> write_new_file(FileSeam& seam, const Folder& folder, std::string_view name,
                        std::string_view bytes, mode_t mode = 0666);

// Where the kernel has the handle's file now (its path through
// /proc/self/fd), for checking where an open_folder led.
Io<std::filesystem::path> path_of(const Handle& handle);

}  // namespace corvenly::files

// As CORVENLY_TRY and CORVENLY_TRY_VOID, for any std::expected: the error
// is handed on as it is.
#define CORVENLY_TRY_IO(expr)                                        \
  __extension__({                                                    \
    auto corvenly_try_io_ = (expr);                                  \
    if (!corvenly_try_io_) return std::unexpected(std::move(corvenly_try_io_).error()); \
    std::move(corvenly_try_io_).value();                             \
  })
#define CORVENLY_TRY_IO_VOID(expr)                                   \
  do {                                                               \
    auto corvenly_try_io_ = (expr);                                  \
    if (!corvenly_try_io_) return std::unexpected(std::move(corvenly_try_io_).error()); \
  } while (0)
