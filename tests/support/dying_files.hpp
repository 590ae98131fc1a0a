#pragma once
// The file seam's twin set to kill its process part-way, for the crash tests
// of the folder work and of the sign-out: it dies by SIGKILL at its
// `die_at`-th change (a write that dies there leaves half of its bytes),
// and flushes nothing (a killed process, not a power cut).
#include <cstddef>
#include <optional>

#include "support/faulty_file_seam.hpp"

namespace corvenly::testing {

class DyingFiles final : public FaultyFileSeam {
 public:
  std::optional<std::size_t> die_at;

  DyingFiles() {
    skip_flushes = true;
    at = [this](const SeamStep& s) { return die_at && s.change == *die_at ? Fault::Kill : Fault::None; };
  }
};

}  // namespace corvenly::testing
