/*
 * Copies an open file block by block into an anonymous memory file, seals it, and returns it with
 * a status read after the sealing. An error on the way returns early, and the descriptor's owner
 * then closes the unfinished copy.
 */
#include "updater/sealed_copy.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>
#include <span>
#include <string>

namespace corvenly::updater {
namespace {

constexpr std::size_t kBlock = 1 << 20;

std::unexpected<files::IoError> system_error(int code) { return std::unexpected(files::io_error(code)); }

}  // namespace

files::Io<files::File> sealed_copy(files::FileSeam& seam, const files::File& source, std::uint64_t max_bytes) {
  // Without MFD_ALLOW_SEALING the kernel would refuse the seals added below.
  UniqueFd copy(::memfd_create("corvenly-update-archive", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return system_error(errno);
  std::unique_ptr<std::byte[]> block(new (std::nothrow) std::byte[kBlock]);
  if (!block) return system_error(ENOMEM);
  std::uint64_t offset = 0;
  for (;;) {
    const auto got = CORVENLY_TRY_IO(seam.read(source, offset, std::span(block.get(), kBlock)));
    if (got == 0) break;
    // Tested before the block is written, so the copy stays within the limit.
    if (offset + got > max_bytes) {
      return std::unexpected(files::IoError{EFBIG, "larger than " + std::to_string(max_bytes) + " bytes"});
    }
    for (std::size_t done = 0; done < got;) {
      // A write may take just part of the block; the loop offers the remainder again.
      const ssize_t put = ::write(copy.get(), block.get() + done, got - done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return system_error(errno);
      }
      done += static_cast<std::size_t>(put);
    }
    offset += got;
  }
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return system_error(errno);
  }
  struct stat st {};
  if (::fstat(copy.get(), &st) != 0) return system_error(errno);
  return files::File(std::move(copy), files::status_of(st));
}

}  // namespace corvenly::updater
