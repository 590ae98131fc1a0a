/*
 * Words a failure twice, both times by reading the stored fields and changing nothing. message
 * looks at the cause first and falls through to the kind only when the cause picks no sentence;
 * diagnostic looks at the carried text first, then the kind, and ignores the cause.
 */
#include "updater/update_error.hpp"

namespace corvenly::updater {

std::string UpdateError::message(std::string_view product) const {
  // Neither switch here has a default, so a compiler that warns about unhandled enumerators points
  // to a new one. Without its own case, a new cause would get the kind's sentence.
  switch (cause_) {
    case UpdateCause::NoRoom:
      return "There's not enough disk space for the update, so nothing changed. Free some space and try again.";
    case UpdateCause::NoExchange:
      // The view becomes a string first, since a string_view and a literal cannot be joined with
      // +.
      return std::string(product) +
             " can't update itself in this folder: its file system can't swap the app for the update in one "
             "step. Download the newest build and replace it yourself.";
    case UpdateCause::Processor:
      return "No update is made for this computer's processor, so nothing changed.";
    case UpdateCause::NotOffered:
      return "The update that was offered is not the version it claims to be, so nothing changed.";
    case UpdateCause::Unreadable:
      return "The update holds files " + std::string(product) + " can't read, so nothing changed.";
    case UpdateCause::Replaced:
      return "Another copy of " + std::string(product) +
             " was put in its place while it ran, so the update was not installed.";
    case UpdateCause::ReadFailed:
      return std::string(product) + " couldn't read the update it downloaded, so nothing changed. The next check "
             "tries again.";
    case UpdateCause::None:
      // An Install error without a cause ends at the last return below; the same error after
      // because(NoRoom) has already returned the disk space sentence.
      break;
  }
  switch (kind_) {
    case UpdateErrorKind::Unreachable:
      return "Couldn't reach the update server. Check your connection and try again.";
    case UpdateErrorKind::Verification:
      return "The download didn't pass its signature check, so nothing changed.";
    case UpdateErrorKind::MoveToApplications:
      return "Move " + std::string(product) + " to your Applications folder to install updates.";
    case UpdateErrorKind::NotWritable:
      return std::string(product) + " doesn't have permission to replace itself in this folder.";
    case UpdateErrorKind::Install:
      break;
  }
  return "Couldn't install the update. Nothing changed.";
}

std::string UpdateError::diagnostic() const {
  if (!text_.empty()) return text_;
  switch (kind_) {
    // Can be reached without a text: its factory takes none, and that of NotWritable defaults to
    // an empty one.
    case UpdateErrorKind::MoveToApplications:
      return "MoveToApplications";
    case UpdateErrorKind::NotWritable:
      return "NotWritable";
    default:
      return text_;
  }
}

}  // namespace corvenly::updater
