#pragma once
// Whether the store is still being prepared and what the person is told
// about it, for the page and for later starts. The page learns it from the
// script below: at each page load while there is something to say, and once
// more when the store is there. In the page it is the global
// window.__CORVENLY_STORE_STATUS__ ({state: "preparing"} or {state: "ready",
// notice?}) and the event "corvenly:store-status" with the same detail.
#include <string>
#include <string_view>

#include "common/poisonable.hpp"
#include "engine/desktop_engine.hpp"
#include "platform/app.hpp"
#include "platform/app_link.hpp"

namespace corvenly::shell_commands {

inline constexpr std::string_view kStoreStatusEvent = "corvenly:store-status";

// What the person is told when the store is not the prepared file.
inline constexpr std::string_view kDiskFullNotice =
    "Your computer's disk is full, so Corvenly could not prepare the offline copy of your Library. "
    "Free some space and start Corvenly again.";
inline constexpr std::string_view kReadOnlyNotice =
    "The offline copy of your Library on this computer is read-only, so Corvenly could not prepare it. "
    "Your Library still shows and can be searched, more slowly, but nothing new is kept offline. "
    "Make Corvenly's files writable and start Corvenly again.";
// "{}": SQLite's or the system's text.
inline constexpr std::string_view kNotPreparedNotice =
    "Corvenly could not prepare the offline copy of your Library ({}). Your Library still shows and can be "
    "searched, more slowly. Corvenly tries again the next time it starts.";
inline constexpr std::string_view kNotOpenedNotice =
    "Corvenly could not open the offline copy of your Library ({}), so this time nothing is kept on this "
    "computer, your sign-in included. Start Corvenly again once that is fixed.";

// The notice for an engine's opened store; empty when all is well.
std::string store_notice(const engine::StoreOpening& opening);

// Application state, made before the store opens.
class StoreStatus {
 public:
  // The application the status and the deep-link hand-over reach: bound
  // from its build to the end of its loop.
  platform::AppLink& app() { return app_; }
  // Any thread. True until opened().
  bool preparing();
  // The opening thread: the store is there. Tells the page of the window
  // "main", when the application is bound.
  void opened(std::string notice);
  // What tells a page the status now; empty when the store is there with
  // nothing to tell.
  std::string page_script();

 private:
  struct State {
    bool preparing = true;
    std::string notice;
  };
  Poisonable<State> state_;
  platform::AppLink app_;
};

// The script for one status.
std::string store_status_script(bool preparing, std::string_view notice);

}  // namespace corvenly::shell_commands
