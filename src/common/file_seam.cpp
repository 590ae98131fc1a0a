/*
 * Turns each operation of the seam into Linux system calls, and builds hashing, limited reading
 * and new-file writing on top. A folder path is resolved into a descriptor; later calls take that
 * descriptor and a single name, which is checked before the kernel sees it. What an open hands out
 * is examined with fstat, and that Status travels in the handle. Failures go back as errno values
 * with their text. The hashing, reading and writing helpers reach files through the seam they are
 * given, so a substitute seam sees each step.
 */
#include "common/file_seam.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "common/crypto.hpp"

namespace corvenly::files {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadBlock = 64 * 1024;

// Must come straight after the failed call, since any call in between may overwrite errno.
std::unexpected<IoError> last_error() { return std::unexpected(io_error(errno)); }
std::unexpected<IoError> error(int code, std::string text) {
  return std::unexpected(IoError{code, std::move(text)});
}

// Volumes that cannot flush (some network and virtual ones) say so with
// these; the data then is as safe as the volume makes it.
bool flush_unsupported(int code) { return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP; }

// One entry name: neither empty, ".", ".." nor holding a "/".
Io<void> check_name(std::string_view name) {
  // A zero byte is refused because c_str() would end there: "a\0b" would reach the kernel as "a",
  // another entry than the one named.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return error(EINVAL, "not a name inside its folder: " + std::string(name));
  }
  return {};
}

Io<Status> fstat_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  return status_of(st);
}

// False also when the entry cannot be looked at. It may change errno, so a caller that still needs
// the earlier error saves it first.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A descriptor opened beneath a folder, checked to be a folder.
Io<Folder> folder_from(int fd) {
  UniqueFd owned(fd);
  const Status st = CORVENLY_TRY_IO(fstat_of(owned.get()));
  if (st.kind != Kind::Folder) return error(ENOTDIR, io_error(ENOTDIR).text);
  return Folder(std::move(owned), st);
}

}  // namespace

IoError io_error(int code) { return IoError{code, std::system_category().message(code)}; }

bool Status::unchanged_since(const Status& earlier) const {
  // Mode and owner are not compared, unlike in operator==, but a chmod or chown normally moves the
  // change time and so shows up through changed_ns.
  return identity == earlier.identity && kind == earlier.kind && size == earlier.size &&
         modified_ns == earlier.modified_ns && changed_ns == earlier.changed_ns;
}

Status status_of(const struct stat& st) {
  Status out;
  out.identity = Identity{st.st_dev, st.st_ino};
  if (S_ISREG(st.st_mode)) {
    out.kind = Kind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    out.kind = Kind::Folder;
  } else if (S_ISLNK(st.st_mode)) {
    out.kind = Kind::Link;
  }
  out.size = st.st_size < 0 ? 0 : static_cast<std::uint64_t>(st.st_size);
  // Widened to 64 bits before multiplying: 5 s and 250 ns become 5000000250.
  out.modified_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.changed_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  out.mode = st.st_mode & 07777;
  out.owner = st.st_uid;
  return out;
}

Io<Folder> SystemFileSeam::open_folder(const fs::path& absolute, bool create) {
  if (!absolute.is_absolute()) return error(EINVAL, "not a full path: " + absolute.string());
  if (create) {
    std::error_code ec;
    fs::create_directories(absolute, ec);
    if (ec) return error(ec.value(), ec.message());
  }
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  return folder_from(fd);
}

// Walks rel one component at a time, holding only the descriptor of the folder reached so far.
// "a//b/./c" opens a, then b, then c; "" opens nothing further and gives a second descriptor of
// the base.
Io<Folder> SystemFileSeam::open_folder_in(const Folder& base, std::string_view rel, bool create) {
  if (rel.starts_with('/')) return error(EINVAL, "not a path inside its folder: " + std::string(rel));
  // The base itself, as a descriptor of our own.
  int current = ::openat(base.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (current < 0) return last_error();
  UniqueFd at(current);
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string part(rel.substr(start, end - start));
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return error(EINVAL, "not a path inside its folder: " + std::string(rel));
    // At most two opens for each component: the second comes after mkdirat, and if that finds
    // nothing either, ENOENT goes to the caller.
    for (int attempt = 0;; ++attempt) {
      const int next = ::openat(at.get(), part.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (next >= 0) {
        at.reset(next);
        break;
      }
      const int err = errno;
      // With O_DIRECTORY and O_NOFOLLOW together Linux answers ENOTDIR for a link as it does for a
      // plain file, so a second look tells them apart.
      if (err == ELOOP || (err == ENOTDIR && is_link_at(at.get(), part))) {
        return error(ELOOP, part + " is a link, not a folder");
      }
      if (err != ENOENT || !create || attempt > 0) return error(err, io_error(err).text);
      if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    }
  }
  return folder_from(at.release());
}

Io<File> SystemFileSeam::open_file(const Folder& folder, std::string_view name) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  const std::string n(name);
  UniqueFd fd(::openat(folder.fd(), n.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return error(ELOOP, "a link, not a file");
    return last_error();
  }
  // The type is read from the open descriptor, so the name being given to something else
  // afterwards cannot change the answer.
  const Status st = CORVENLY_TRY_IO(fstat_of(fd.get()));
  if (st.kind == Kind::Folder) return error(EISDIR, io_error(EISDIR).text);
  if (st.kind != Kind::Regular) return error(EINVAL, "Not a regular file");
  return File(std::move(fd), st);
}

Io<File> SystemFileSeam::create_file(const Folder& folder, std::string_view name, mode_t mode) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  const std::string n(name);
  UniqueFd fd(::openat(folder.fd(), n.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) return last_error();
  const Status st = CORVENLY_TRY_IO(fstat_of(fd.get()));
  // This status is that of the file as created; writes do not update it, so ask status() for the
  // size afterwards.
  return File(std::move(fd), st);
}

Io<Folder> SystemFileSeam::make_folder(const Folder& folder, std::string_view name, mode_t mode) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  const std::string n(name);
  if (::mkdirat(folder.fd(), n.c_str(), mode) != 0) return last_error();
  const int fd = ::openat(folder.fd(), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  return folder_from(fd);
}

Io<std::size_t> SystemFileSeam::read(const File& file, std::uint64_t offset,
                                     std::span<std::byte> into) {
  // pread may return fewer bytes than asked for before the end, so callers advance by the result
  // and do not take a short read as the end.
  for (;;) {
    const ssize_t n = ::pread(file.fd(), into.data(), into.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return last_error();
  }
}

Io<void> SystemFileSeam::write(const File& file, std::string_view bytes) {
  std::size_t done = 0;
  // One write may take only part: of 10 bytes with 4 taken, the next round offers the remaining 6.
  // An error part way leaves the earlier bytes in the file.
  while (done < bytes.size()) {
    const ssize_t n = ::write(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Io<void> SystemFileSeam::sync(const Handle& handle) {
  if (::fsync(handle.fd()) != 0 && !flush_unsupported(errno)) return last_error();
  return {};
}

Io<Status> SystemFileSeam::status(const Handle& handle) { return fstat_of(handle.fd()); }

Io<std::optional<Status>> SystemFileSeam::entry(const Folder& folder, std::string_view name) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  struct stat st {};
  if (::fstatat(folder.fd(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<Status>{};
    return last_error();
  }
  return std::optional<Status>(status_of(st));
}

Io<std::vector<Entry>> SystemFileSeam::list(const Folder& folder) {
  // A descriptor of its own, so the folder's handle keeps no read position.
  const int fd = ::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  // On success the DIR owns fd and closedir closes it; on failure fd is still ours, and errno is
  // saved before close can change it.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), ::closedir);
  if (!dir) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(io_error(err));
  }
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells which, so it is
    // cleared before each call.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back(Entry{std::string(name), status_of(st)});
  }
  return out;
}

Io<void> SystemFileSeam::rename(const Folder& from, std::string_view from_name, const Folder& to,
                                std::string_view to_name, RenameMode mode) {
  CORVENLY_TRY_IO_VOID(check_name(from_name));
  CORVENLY_TRY_IO_VOID(check_name(to_name));
  const unsigned flags = mode == RenameMode::Exchange    ? RENAME_EXCHANGE
                         : mode == RenameMode::NoReplace ? RENAME_NOREPLACE
                                                         : 0u;
  if (::renameat2(from.fd(), std::string(from_name).c_str(), to.fd(), std::string(to_name).c_str(),
                  flags) != 0) {
    // Kernels and volumes without the flags: the caller decides what instead.
    if (flags != 0 && (errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)) {
      // Given as EINVAL, the code the kernel itself uses for a flag the volume does not support,
      // so callers have one code to test.
      return std::unexpected(io_error(EINVAL));
    }
    return last_error();
  }
  return {};
}

Io<void> SystemFileSeam::remove(const Folder& folder, std::string_view name) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  if (::unlinkat(folder.fd(), std::string(name).c_str(), 0) != 0) return last_error();
  return {};
}

Io<void> SystemFileSeam::remove_folder(const Folder& folder, std::string_view name) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  if (::unlinkat(folder.fd(), std::string(name).c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

Io<std::uint64_t> SystemFileSeam::free_bytes(const Handle& handle) {
  struct statvfs st {};
  if (::fstatvfs(handle.fd(), &st) != 0) return last_error();
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000 blocks of
  // 4096 give 4096000 bytes.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

Io<void> SystemFileSeam::set_mode(const Handle& handle, mode_t mode) {
  if (::fchmod(handle.fd(), mode) != 0) return last_error();
  return {};
}

Io<void> SystemFileSeam::set_mode_of(const Folder& folder, std::string_view name, mode_t mode) {
  CORVENLY_TRY_IO_VOID(check_name(name));
  const std::string n(name);
  if (::fchmodat(folder.fd(), n.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

SystemFileSeam& SystemFileSeam::instance() {
  static SystemFileSeam seam;
  return seam;
}

Io<std::string> sha256_hex(FileSeam& seam, const File& file, const std::function<void()>& progress) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(kReadBlock);
  crypto::Sha256 hasher;
  std::uint64_t offset = 0;
  for (;;) {
    // The offset moves by what arrived, so a short read skips nothing. 150000 bytes in full blocks
    // come as 65536, 65536 and 18928, and a fourth read of 0 ends the loop.
    const std::size_t n = CORVENLY_TRY_IO(seam.read(file, offset, std::span(buffer.get(), kReadBlock)));
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.get()), n));
    offset += n;
    if (progress) progress();
  }
  return crypto::to_hex(hasher.finish());
}

Io<std::string> read_all(FileSeam& seam, const File& file, std::uint64_t limit) {
  std::string out;
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t want = kReadBlock;
    const std::size_t before = out.size();
    try {
      out.resize(before + want);
    } catch (const std::bad_alloc&) {
      return error(ENOMEM, io_error(ENOMEM).text);
    }
    const auto got = seam.read(file, offset, std::span(reinterpret_cast<std::byte*>(out.data()) + before, want));
    if (!got) return std::unexpected(got.error());
    out.resize(before + *got);
    if (*got == 0) break;
    offset += *got;
    // Checked after the read, so out may hold up to one block more than limit before it is
    // refused. With limit 100, a file of 100 bytes passes and one of 101 fails.
    if (offset > limit) return error(EFBIG, "larger than " + std::to_string(limit) + " bytes");
  }
  return out;
}

Io<void> write_new_file(FileSeam& seam, const Folder& folder, std::string_view name,
                        std::string_view bytes, mode_t mode) {
  const File file = CORVENLY_TRY_IO(seam.create_file(folder, name, mode));
  // Reached only once create_file has succeeded, so a file already under the name (EEXIST) is not
  // removed. The removal's own result is dropped in favour of the first error.
  auto undo = [&](IoError e) -> Io<void> {
    (void)seam.remove(folder, name);
    return std::unexpected(std::move(e));
  };
  if (auto w = seam.write(file, bytes); !w) return undo(w.error());
  // Flushes the file only; for the new name to last as well, the caller syncs the folder.
  if (auto s = seam.sync(file); !s) return undo(s.error());
  return {};
}

Io<fs::path> path_of(const Handle& handle) {
  const std::string link = "/proc/self/fd/" + std::to_string(handle.fd());
  std::error_code ec;
  // For a file whose name has been removed, the kernel adds " (deleted)" to this text, so the
  // result need not be a path that exists.
  fs::path where = fs::read_symlink(link, ec);
  if (ec) return error(ec.value(), ec.message());
  return where;
}

}  // namespace corvenly::files
