#pragma once
// How an upload's body goes out, watched from outside curl while it runs:
// how far curl has read the private copy (its descriptor's position) and
// how much of what it wrote to its connections the service has not taken
// yet (the sockets' send queues), read from /proc. Silence is judged only
// while the body is being sent; once the whole of it is seen to have gone,
// only the wait for the answer is bounded. A copy read and closed before
// the first look is never seen to have gone: curl's own bound and what it
// says it sent tell then. One upload, on the pass's thread.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/file_seam.hpp"

namespace corvenly::intake {

struct UploadBounds {
  // Nothing of the body moved for this long while it was sent: cut.
  std::chrono::milliseconds silence{std::chrono::minutes(2)};
  // No answer this long after the whole body went: given up.
  std::chrono::milliseconds answer{std::chrono::minutes(10)};
};

class BodyWatch {
 public:
  enum class Verdict {
    None,
    Silent,      // nothing moved while the body was sent
    Unanswered,  // the whole body went, and no answer came in time
  };
  // `copy`: the file curl sends; `size` its length.
  BodyWatch(files::Identity copy, std::uint64_t size, UploadBounds bounds);

  // process::Spec::still_wanted of the curl run: false once a bound passed.
  bool still_wanted(pid_t curl);

  Verdict verdict() const { return verdict_; }
  // The whole body is seen to have gone: curl read the copy to its end,
  // and its connections hold nothing the service has not acknowledged.
  bool body_went() const { return went_; }
  // The sockets' send queues were empty at the last look.
  bool queues_empty() const { return unsent_ == 0; }
  // Some of the copy was read by curl (so bytes of it may have gone).
  bool some_went() const { return position_ > 0 || went_; }
  // Whether curl's descriptors could be read at all (else nothing is judged).
  bool watched() const { return watched_; }

 private:
  using Clock = std::chrono::steady_clock;
  files::Identity copy_;
  std::uint64_t size_;
  UploadBounds bounds_;
  Clock::time_point last_move_;
  Clock::time_point went_at_{};
  std::optional<int> fd_;        // curl's descriptor on the copy, once seen
  std::uint64_t position_ = 0;   // on the copy
  std::uint64_t unsent_ = 0;     // in the sockets' send queues
  bool read_to_end_ = false;  // seen at its end, or closed once seen
  bool went_ = false;
  bool watched_ = false;
  Verdict verdict_ = Verdict::None;
};

}  // namespace corvenly::intake
