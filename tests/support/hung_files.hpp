#pragma once
// The file seam, but a folder that never answers until released (a network
// mount that hung): the first step waits.
#include <atomic>
#include <future>

#include "support/faulty_file_seam.hpp"

namespace corvenly::testing {

class HungFiles final : public FaultyFileSeam {
 public:
  std::promise<void> entered;
  void release() { released_.set_value(); }
  HungFiles() {
    at = [this](const SeamStep&) {
      hang();
      return Fault::None;
    };
  }

 private:
  void hang() {
    if (hung_.exchange(true)) return;
    entered.set_value();
    released_future_.wait();
  }
  std::atomic<bool> hung_{false};
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
};

}  // namespace corvenly::testing
