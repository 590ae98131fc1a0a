#pragma once
// The failure value of all of self-update: five variants, each with one
// fixed sentence for the person; the carried text is a diagnostic for
// standard error only.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvenly::updater {

enum class UpdateErrorKind : std::uint8_t {
  Unreachable = 0,
  Verification = 1,
  MoveToApplications = 2,
  NotWritable = 3,
  Install = 4,
};

inline constexpr std::string_view kProductName = "Corvenly";

// What stands in the way, where the variant alone would name the wrong cause:
// the person then reads the cause's sentence instead of the variant's.
enum class UpdateCause : std::uint8_t {
  None = 0,
  NoRoom = 1,      // a write failed, or would fail, for want of disk space
  NoExchange = 2,  // the bundle's file system cannot exchange two folders
  Processor = 3,   // no update is made for this processor
  NotOffered = 4,  // the bundle is not the release it was offered as, or is older than the running one
  Unreadable = 5,  // the bundle holds what this account cannot read, or folders nested too deep
  Replaced = 6,    // the app's path holds another bundle than the one this run started from
  ReadFailed = 7,  // a file of the update could not be read now (a disk error, too many open files): nothing
                   // was judged, and the next check tries again
};

class UpdateError {
 public:
  static UpdateError unreachable(std::string text) { return {UpdateErrorKind::Unreachable, std::move(text)}; }
  static UpdateError verification(std::string text) { return {UpdateErrorKind::Verification, std::move(text)}; }
  static UpdateError move_to_applications() { return {UpdateErrorKind::MoveToApplications, {}}; }
  static UpdateError not_writable(std::string text = {}) { return {UpdateErrorKind::NotWritable, std::move(text)}; }
  static UpdateError install(std::string text) { return {UpdateErrorKind::Install, std::move(text)}; }

  // The same error with a cause.
  UpdateError because(UpdateCause cause) && {
    cause_ = cause;
    return std::move(*this);
  }

  UpdateErrorKind kind() const { return kind_; }
  UpdateCause cause() const { return cause_; }
  // The carried text; empty for MoveToApplications and, unless it says more
  // than the variant, NotWritable.
  const std::string& text() const { return text_; }
  // The sentence shown to the person; depends only on the cause, else the
  // variant.
  std::string message(std::string_view product = kProductName) const;
  // The text for standard error: the carried text, or the variant's name
  // when there is none.
  std::string diagnostic() const;

  bool operator==(const UpdateError&) const = default;

 private:
  UpdateError(UpdateErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  UpdateErrorKind kind_;
  std::string text_;
  UpdateCause cause_ = UpdateCause::None;
};

template <class T>
using UpdateResult = std::expected<T, UpdateError>;

inline std::unexpected<UpdateError> fail_update(UpdateError error) {
  return std::unexpected<UpdateError>(std::move(error));
}

}  // namespace corvenly::updater
