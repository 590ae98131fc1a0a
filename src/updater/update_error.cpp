#include "updater/update_error.hpp"

namespace corvenly::updater {

std::string UpdateError::message(std::string_view product) const {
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
  switch (kind_) {
    case UpdateErrorKind::MoveToApplications:
      return "MoveToApplications";
    case UpdateErrorKind::NotWritable:
      return "NotWritable";
    default:
      return text_;
  }
}

}  // namespace corvenly::updater
