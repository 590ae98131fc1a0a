/*
 * Turns an alert kind and a product name into the finished text of one dialog: title, body and one
 * or two buttons. A single switch picks the case and returns at once, so the result depends on
 * nothing but the two arguments. An absent second button leaves the person one way to answer. The
 * sentences describe what UpdateService has done by then, so a change to its staging or swapping
 * can make one of them untrue.
 */
#include "update_service/alert_copy.hpp"

namespace corvenly::update_service {

AlertCopy alert_copy(Alert alert, std::string_view product_name) {
  // An owned string, because + joins a std::string with the literals around it but not a
  // std::string_view.
  const std::string product(product_name);
  // There is no default, so a compiler that checks enum switches can point out an Alert added
  // without its own text.
  switch (alert) {
    case Alert::UpdateReady:
      return {"A newer version of " + product + " is ready",
              "Restart now to install it, or it installs when you quit.", "Restart now", "Later"};
    // No second button: the dialog offers no way to put a required update off.
    case Alert::RequiredUpdateReady:
      return {"A required update is ready",
              "Restart " + product + " to install it and keep using " + product + ".", "Restart now",
              std::nullopt};
    // Unlike UpdateReady, the body speaks of a download: the offer has not reached Ready, and
    // restart_now stages it first when no stage is held.
    case Alert::UpdateAvailable:
      return {"A newer version of " + product + " is available", "Restart now to download and install it.",
              "Restart now", "Later"};
    case Alert::UpToDate:
      return {"You're up to date", "You have the newest version of " + product + ".", "OK", std::nullopt};
    case Alert::CheckFailed:
      return {"Couldn't check for updates",
              product + " couldn't reach the update server. Check your connection and try again.", "OK",
              std::nullopt};
    case Alert::SignatureRejected:
      return {"Couldn't install the update",
              "The download didn't pass its signature check, so nothing changed. The next check tries again.",
              "OK", std::nullopt};
    case Alert::InstallFailed:
      return {"Couldn't install the update", "Nothing changed. The next check tries again.", "OK", std::nullopt};
    case Alert::MoveToApplicationsAlert:
      return {"Move " + product + " to Applications",
              "Updates can't install while " + product +
                  " runs from the disk image or Downloads. Drag it to your Applications folder, open it from "
                  "there, and check again.",
              "OK", std::nullopt};
    case Alert::NotEnoughSpace:
      return {"Not enough disk space for the update",
              "There's not enough disk space for the update, so nothing changed. Free some space; the next check "
              "tries again.",
              "OK", std::nullopt};
    // One of the two texts whose first button is Download; the other is the shared return at the
    // end.
    case Alert::CannotSwapHere:
      return {product + " can't update itself here",
              "The file system of the folder " + product +
                  " is in can't swap the app for its update in one step, so an update there could leave no app "
                  "at all. Download the newest build and replace it yourself.",
              "Download", "Not now"};
    case Alert::OtherProcessor:
      return {"Couldn't install the update",
              "No update is made for this computer's processor, so nothing changed.", "OK", std::nullopt};
    case Alert::NotTheOfferedVersion:
      return {"Couldn't install the update",
              "The update that was offered is not the version it claims to be, so nothing changed.", "OK",
              std::nullopt};
    case Alert::UnreadableUpdate:
      return {"Couldn't install the update",
              "The update holds files " + product + " can't read, so nothing changed.",
              "OK", std::nullopt};
    case Alert::UpdateNotRead:
      return {"Couldn't install the update",
              product + " couldn't read the update it downloaded, so nothing changed. The next check tries again.",
              "OK", std::nullopt};
    case Alert::AppReplaced:
      return {product + " was replaced while it ran",
              "Another copy of " + product +
                  " was put in its place, so this update was not installed. Quit and open " + product +
                  " again to use that copy.",
              "OK", std::nullopt};
    // Leaves the switch for the return below it, which also gives a value outside the enumerators
    // a complete text.
    case Alert::CannotReplaceItself:
      break;
  }
  return {product + " can't update itself here",
          "It doesn't have permission to replace itself in this folder. Download the newest build and replace "
          "it yourself.",
          "Download", "Not now"};
}

}  // namespace corvenly::update_service
