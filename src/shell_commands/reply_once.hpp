#pragma once
// The reply channel of one started call: sends at most once, and a channel
// dropped unsent (a bug, or work the pools dropped at shutdown) sends its
// fallback error, so no page promise is ever left pending.
#include <string>
#include <utility>

#include "common/result.hpp"
#include "shell_commands/command_io.hpp"

namespace corvenly::shell_commands {

class ReplyOnce {
 public:
  ReplyOnce() = default;
  ReplyOnce(ReplyCallback callback, std::string fallback_error)
      : callback_(std::move(callback)), fallback_(std::move(fallback_error)) {}
  ReplyOnce(ReplyOnce&& other) noexcept
      : callback_(std::exchange(other.callback_, nullptr)), fallback_(std::move(other.fallback_)) {}
  ReplyOnce& operator=(ReplyOnce&& other) noexcept;
  ReplyOnce(const ReplyOnce&) = delete;
  ReplyOnce& operator=(const ReplyOnce&) = delete;
  ~ReplyOnce();

  // Sends the reply unless one was sent; later calls do nothing.
  void send(CommandReply reply);
  // A value as its JSON text, an error as its text.
  void send(Result<std::string> outcome);

  // The error sent when the channel is dropped unsent.
  void set_fallback(std::string fallback_error) { fallback_ = std::move(fallback_error); }
  bool pending() const { return static_cast<bool>(callback_); }

 private:
  ReplyCallback callback_;
  std::string fallback_;
};

}  // namespace corvenly::shell_commands
