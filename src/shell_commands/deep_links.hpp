#pragma once
// The queue of deep links waiting for the page, and the script that hands
// one link to a page (array element plus "corvenly:auth-callback" event).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/poisonable.hpp"
#include "platform/app.hpp"

namespace corvenly::shell_commands {

// At most this many links wait for the page: later starts can hand over
// links faster than anyone signs in, and only the newest callback of a
// sign-in can still verify.
inline constexpr std::size_t kMaxPendingDeepLinks = 8;
// How long after a link came, or reached a page, the sign-in it began may
// still be under way: longer than the page's bounds on its three steps (the
// check, the exchange with the service, the save: 70 s in all).
inline constexpr std::chrono::seconds kSignInUnderWay{120};

// Puts `link` last in `queue`, dropping an earlier copy of it, and keeps
// the newest kMaxPendingDeepLinks.
void queue_deep_link(std::vector<std::string>& queue, std::string link);

// Application state: oldest first, each link once, the newest
// kMaxPendingDeepLinks (queue_deep_link).
struct PendingDeepLinks {
  explicit PendingDeepLinks(std::vector<std::string> initial) {
    auto guard = links.lock_ignoring_poison();
    if (!initial.empty()) last_link = std::chrono::steady_clock::now();
    for (auto& link : initial) queue_deep_link(*guard, std::move(link));
  }
  Poisonable<std::vector<std::string>> links;
  // Guarded by the lock of `links`: a page has drained the queue once. Until
  // then a window may exist whose page could not take a link yet.
  bool drained = false;
  // Guarded by the lock of `links`: when a link last came, or went to a page.
  std::optional<std::chrono::steady_clock::time_point> last_link;
  // Guarded by the lock of `links`: when this instance last made way for a
  // start that is about to end it; links that come meanwhile are not taken
  // (their start takes the place instead, or hands them to whoever does).
  std::optional<std::chrono::steady_clock::time_point> made_way;
  // Takes the lock (a poisoned one too): a link waits for a page, or a
  // sign-in one began may still be under way (kSignInUnderWay). An instance
  // in that state is not ended for a start without links.
  bool holds_sign_in(std::chrono::steady_clock::time_point now);
};

// The text as a JSON string literal: \" \\ \b \f \n \r \t, other controls
// below U+0020 as \u00xx (lower-case hex), everything else unchanged.
std::string json_string_literal(std::string_view text);

// The auth-callback script for one link.
std::string auth_callback_script(std::string_view link);

// Queues the link (queue_deep_link); dropped when the queue is not registered
// or its lock is poisoned.
void enqueue_pending_deep_link(platform::AppHandle& app, std::string link);

// Main thread. Evaluates the link's script in the window's page; an error is
// ignored and the link is not queued.
void dispatch_deep_link_to_window(platform::Window& window, std::string_view link);

// Main thread. Takes every queued link out (oldest first) and evaluates its
// script in `webview`, holding the queue lock throughout; evaluation errors
// are ignored; marks the queue drained. Does nothing when the queue is not
// registered or poisoned.
void drain_pending_deep_links_to_webview(platform::AppHandle& app, platform::Webview& webview);

}  // namespace corvenly::shell_commands
