/*
 * Carries out file operations with POSIX calls and std::filesystem, and hands each failure back as
 * an IoError built from the system's code. No state is shared between calls, so durability rests
 * on the caller's order: write_new_file flushes the bytes under a new name, rename puts them in
 * place, and sync_directory on the parent makes the name itself last through a crash. A missing
 * entry is an empty result for the calls that look (hash_file, entry, regular_files) but an ENOENT
 * error for rename and the removals.
 */
#include "vault/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include "common/crypto.hpp"
#include "common/unique_fd.hpp"

namespace corvenly::vault {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadChunk = 1 << 20;

// A descriptor closed on every way out.
std::unexpected<IoError> last_error() { return std::unexpected(io_error_from_errno(errno)); }

// Volumes that cannot flush (some network and virtual ones) say so with
// these; the data then is as safe as the volume makes it.
bool flush_unsupported(int code) { return code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP; }

}  // namespace

IoError io_error_from_errno(int code) {
  return IoError{code, std::system_category().message(code)};
}

Io<std::optional<std::string>> RealFileSystem::hash_file(const fs::path& path) {
  // Non-blocking open: a pipe put in a file's place must not stall the
  // folder work; it, a device or a socket is refused below.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Links are followed, so a dangling link also ends here as nullopt, though entry() reports it
    // as present.
    if (errno == ENOENT) return std::optional<std::string>{};
    return last_error();
  }
  struct stat st {};
  // Asked of the descriptor, not the path, so the kind checked belongs to the very file that is
  // read even if the name is swapped meanwhile.
  if (::fstat(fd.get(), &st) != 0) return last_error();
  // A folder is left to read(2), which names it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return std::unexpected(IoError{EINVAL, "Not a regular file"});
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  // A buffer the size of a small file (one read), at most kReadChunk.
  const std::size_t size = std::clamp<std::size_t>(
      static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1, 4096, kReadChunk);
  // A 100-byte file gets 4096 bytes, a 10,000-byte one 10,001, a 5 MiB one 1 MiB. The size is only
  // a hint: the loop reads to the end even if the file grows.
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  crypto::Sha256 hasher;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.get(), size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // An empty file stops here at once and yields the digest of no bytes, not nullopt.
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  return std::optional<std::string>(crypto::to_hex(hasher.finish()));
}

Io<std::optional<FileIdentity>> RealFileSystem::entry(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<FileIdentity>{};
    return last_error();
  }
  return std::optional<FileIdentity>(FileIdentity{st.st_dev, st.st_ino, S_ISREG(st.st_mode)});
}

Io<void> RealFileSystem::create_directories(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected(IoError{ec.value(), ec.message()});
  return {};
}

Io<void> RealFileSystem::write_new_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes an existing entry fail with EEXIST before undo can run, so undo only unlinks a
  // name this call created.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) return last_error();
  // The code comes in by value, read before unlink can change errno.
  const auto undo = [&](int code) {
    ::unlink(path.c_str());
    return std::unexpected(io_error_from_errno(code));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return undo(errno);
    }
    // A write may be short: of 10 bytes, 4 taken leaves done at 4 and the next call offers the
    // other 6.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 && !flush_unsupported(errno)) return undo(errno);
  // Closed by hand because close can still report a failed write, which a destructor would lose.
  if (fd.close_now() != 0) return undo(errno);
  return {};
}

Io<void> RealFileSystem::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

Io<void> RealFileSystem::sync_directory(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return last_error();
  if (::fsync(fd.get()) != 0 && !flush_unsupported(errno)) return last_error();
  return {};
}

Io<void> RealFileSystem::remove_file(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

Io<void> RealFileSystem::remove_directory(const fs::path& path) {
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

Io<std::vector<std::string>> RealFileSystem::regular_files(const fs::path& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return names;
    return last_error();
  }
  const int dir_fd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, and the
    // fstatat below may have left it set.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    bool regular = e->d_type == DT_REG;
    // Some file systems do not fill in the type, so the entry is looked at itself; one that
    // vanished meanwhile is left out.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace_back(e->d_name);
  }
  // Saved before closedir can overwrite it; on an error the names gathered so far are dropped, so
  // a partial list never passes for a whole one.
  const int read_error = errno;
  ::closedir(dir);
  if (read_error != 0) return std::unexpected(io_error_from_errno(read_error));
  return names;
}

RealFileSystem& RealFileSystem::instance() {
  static RealFileSystem fs;
  return fs;
}

}  // namespace corvenly::vault
