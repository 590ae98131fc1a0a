#pragma once
// The downloaded archive as bytes nobody can change: read once, in blocks,
// through the file seam, into an anonymous memory file that is then sealed
// against every write, shrink and growth. What the signature is checked
// over and what tar unpacks is that copy, so a file server that answers a
// second read of the download with other bytes (a FUSE or network mount
// under the support folder) is never read twice. Stateless; any thread.
#include <cstdint>

#include "common/file_seam.hpp"

namespace corvenly::updater {

// The bytes of `source` from its start to its end, at most `max_bytes`
// (EFBIG beyond), in a sealed memory file opened for reading (its status
// read from it once sealed). Errors are the seam's read errors, or the
// system's for the memory file (ENOMEM, ENOSPC when memory is short).
files::Io<files::File> sealed_copy(files::FileSeam& seam, const files::File& source, std::uint64_t max_bytes);

}  // namespace corvenly::updater
