#pragma once
// Absolute paths of the outside tools the release program runs, and how
// long each may run and how much it may say (past either it is ended and
// the call fails). Tests pass other paths and limits through constructors;
// nothing here reads the environment.
#include <chrono>
#include <string_view>

#include "common/process.hpp"

namespace corvenly::tools {

inline constexpr std::string_view kCurl = "/usr/bin/curl";
inline constexpr std::string_view kSecretTool = "/usr/bin/secret-tool";
inline constexpr std::string_view kXdgOpen = "/usr/bin/xdg-open";
inline constexpr std::string_view kTar = "/usr/bin/tar";
inline constexpr std::string_view kCp = "/bin/cp";
inline constexpr std::string_view kPs = "/bin/ps";
inline constexpr std::string_view kKill = "/bin/kill";

// The keyring answers at once, or after the person answered its unlock
// prompt; the session it holds is a few kilobytes. Within the 20 s the
// page waits for a session read, so the page hears why.
inline constexpr process::Limits kSecretToolLimits{std::chrono::seconds(15), 64 * 1024, process::OverCap::Fail};
// Hands the URL to the browser and returns; where the desktop is one it
// does not know, it runs a browser it started in the foreground and stays
// for the browser's life: still running after the short wait, it has handed
// the URL over. The browser is the person's and is never ended with it.
inline constexpr process::Limits kXdgOpenLimits{std::chrono::seconds(30), 64 * 1024, process::OverCap::Fail};
inline constexpr std::chrono::milliseconds kXdgOpenHandedOver{2000};
// One line about one process, and a signal sent.
inline constexpr process::Limits kPsLimits{std::chrono::seconds(5), 64 * 1024, process::OverCap::Fail};
inline constexpr process::Limits kKillLimits{std::chrono::seconds(5), 64 * 1024, process::OverCap::Fail};
// An update's archive listed or unpacked, its bundle copied: a slow disk
// takes minutes; the listing names every file of the bundle.
inline constexpr process::Limits kTarLimits{std::chrono::seconds(300), 16 * 1024 * 1024, process::OverCap::Fail};
inline constexpr process::Limits kCpLimits{std::chrono::seconds(300), 1024 * 1024, process::OverCap::Drop};

}  // namespace corvenly::tools
