#pragma once
// Whether the store is still being prepared and what the person is told
// about it, for the page and for later starts. The page learns it from the
// script below: at each page load while there is something to say, and once
// more when the store is there. In the page it is the global
// window.__CORVENLY_STORE_STATUS__ ({state: "preparing"} or {state: "ready",
// notice?, writable?: false}) and the event "corvenly:store-status" with the
// same detail, again whenever it changes.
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
// A damaged file set aside at a start or when a read, the sync, a sign-out
// or the compaction met it; "{}": its name beside the store. The second when
// none of the device's own rows could be read from it.
inline constexpr std::string_view kSetAsideNotice =
    "The offline copy of your Library on this computer was damaged. Corvenly set it aside as \"{}\" and "
    "started a new one, which fills in again as your Library syncs. You stay signed in, and your folder "
    "choices and settings were kept where they could still be read. The damaged copy is removed when you "
    "sign out.";
inline constexpr std::string_view kSetAsideUnreadNotice =
    "The offline copy of your Library on this computer was damaged. Corvenly set it aside as \"{}\" and "
    "started a new one, which fills in again as your Library syncs. Your folder choices and settings could "
    "not be read from it: choose your folders again in Settings. The damaged copy is removed when you sign "
    "out.";
// Said after either when some of the watched folder's records did not come
// over: its next pass takes the files it finds as added.
inline constexpr std::string_view kIntakeRecordsLostNotice =
    "Some of Corvenly's records of the files your watched folder added could not be read, so the files in it "
    "now are taken as added and are not uploaded again: add any that is missing from your Library yourself.";
// A link at the store's name set aside; "{}" (twice): where it led. The
// second when none of the device's own rows could be read there, the third
// once a sign-out removed the link.
inline constexpr std::string_view kStoreWasALinkNotice =
    "The offline copy of your Library on this computer was a link to \"{}\", which Corvenly does not follow. "
    "It started a new copy in its own folder, which fills in again as your Library syncs, and took your folder "
    "choices and settings over from the copy there where they could be read. Corvenly leaves \"{}\" as it is, "
    "also when you sign out: remove it yourself once you no longer need it.";
inline constexpr std::string_view kStoreWasALinkUnreadNotice =
    "The offline copy of your Library on this computer was a link to \"{}\", which Corvenly does not follow. "
    "It started a new copy in its own folder, which fills in again as your Library syncs. Your folder choices "
    "and settings could not be read there: choose your folders again in Settings. Corvenly leaves \"{}\" as it "
    "is, also when you sign out: remove it yourself once you no longer need it.";
inline constexpr std::string_view kLinkTargetLeftNotice =
    "The copy of your Library in \"{}\" is left as it is: Corvenly does not follow the link that led there. "
    "Remove it yourself once you no longer need it.";
// A damaged file that stays in use, by why it could not be set aside.
inline constexpr std::string_view kDamagedInUseNotice =
    "The offline copy of your Library on this computer is damaged, and another program has it open, so "
    "Corvenly could not set it aside. Parts of your Library may not show. Quit the other program and start "
    "Corvenly again: it then sets the damaged copy aside and starts a new one.";
inline constexpr std::string_view kDamagedNoRoomNotice =
    "The offline copy of your Library on this computer is damaged, and your computer's disk is too full for "
    "Corvenly to set it aside and start a new one. Parts of your Library may not show, and nothing new can be "
    "kept in it. Free some space and start Corvenly again: it then sets the damaged copy aside and starts a "
    "new one.";
inline constexpr std::string_view kDamagedReadOnlyNotice =
    "The offline copy of your Library on this computer is damaged and read-only, so Corvenly could not set it "
    "aside. Parts of your Library may not show, and nothing new can be kept in it. Make Corvenly's files "
    "writable and start Corvenly again: it then sets the damaged copy aside and starts a new one.";
// "{}": what the system or SQLite said.
inline constexpr std::string_view kDamagedKeptNotice =
    "The offline copy of your Library on this computer is damaged, and Corvenly could not set it aside ({}). "
    "Parts of your Library may not show, and nothing new can be kept in it. Start Corvenly again to try once "
    "more.";
// The disk or the file does not take anything new, at any time (not the
// one-time preparation's own notices above).
inline constexpr std::string_view kStoreDiskFullNotice =
    "Your computer's disk is full, so nothing new can be kept in the offline copy of your Library. What it "
    "holds still shows and can be searched; once you free some space, Corvenly keeps it up to date again.";
inline constexpr std::string_view kStoreReadOnlyNotice =
    "The offline copy of your Library on this computer is read-only, so nothing new can be kept in it. What "
    "it holds still shows and can be searched. Make Corvenly's files writable and start Corvenly again.";
// The run's store is in memory: whoever the keyring holds reads as signed
// out in it, and comes back at the next start on the file unless a sign-out
// (which reaches the keyring and marks the file) is made meanwhile.
inline constexpr std::string_view kNotOpenedNotice =
    "Corvenly could not open the offline copy of your Library ({}), so this time nothing is kept on this "
    "computer, your sign-in included. Once that is fixed, start Corvenly again: whoever was signed in before is "
    "then signed in again, with their Library, unless someone signs out in the meantime.";

// The notice for an engine's opened store; empty when all is well.
std::string store_notice(const engine::StoreOpening& opening);
// False when nothing new can be kept in the store (a full disk, a file that
// cannot be written, a damaged file still in use): the sync cannot catch up
// until that changes.
bool store_writable(const engine::StoreOpening& opening);

// Application state, made before the store opens.
class StoreStatus {
 public:
  // The application the status and the deep-link hand-over reach: bound
  // from its build to the end of its loop.
  platform::AppLink& app() { return app_; }
  // Any thread. True until opened().
  bool preparing();
  // The opening thread: the store is there; again, from any thread, when
  // what the person is told of it changes. Tells the page of the window
  // "main", when the application is bound.
  void opened(std::string notice, bool writable = true);
  // What tells a page the status now; empty when the store is there with
  // nothing to tell.
  std::string page_script();

 private:
  struct State {
    bool preparing = true;
    std::string notice;
    bool writable = true;
  };
  Poisonable<State> state_;
  platform::AppLink app_;
};

// The script for one status; "writable": false only when not.
std::string store_status_script(bool preparing, std::string_view notice, bool writable = true);

}  // namespace corvenly::shell_commands
