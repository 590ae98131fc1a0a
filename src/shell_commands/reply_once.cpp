#include "shell_commands/reply_once.hpp"

namespace corvenly::shell_commands {

ReplyOnce& ReplyOnce::operator=(ReplyOnce&& other) noexcept {
  if (this != &other) {
    if (callback_) send(CommandReply::error(std::move(fallback_)));
    callback_ = std::exchange(other.callback_, nullptr);
    fallback_ = std::move(other.fallback_);
  }
  return *this;
}

ReplyOnce::~ReplyOnce() {
  if (callback_) send(CommandReply::error(std::move(fallback_)));
}

void ReplyOnce::send(CommandReply reply) {
  if (!callback_) return;
  // Cleared before the call, so a callback that throws cannot be called twice.
  ReplyCallback callback = std::exchange(callback_, nullptr);
  try {
    callback(std::move(reply));
  } catch (...) {
    // The shell's callback must not throw; nothing sensible is left to do.
  }
}

void ReplyOnce::send(Result<std::string> outcome) {
  if (outcome) {
    send(CommandReply::value(std::move(*outcome)));
  } else {
    send(CommandReply::error(std::move(outcome).error()));
  }
}

}  // namespace corvenly::shell_commands
