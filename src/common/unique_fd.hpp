#pragma once
// An open file descriptor, closed when its owner goes. Moves, no copies.
#include <unistd.h>

#include <utility>

namespace corvenly {

class UniqueFd {
 public:
  // Takes `fd` (-1: none).
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes the one held, then takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Hands the descriptor over; none is held after.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and gives close(2)'s own result (late write errors).
  int close_now() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

}  // namespace corvenly
