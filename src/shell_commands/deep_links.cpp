/*
 * Carries sign-in links to the page as scripts. Links that come early wait in a shared queue until
 * a page drains it; a direct dispatch bypasses that queue. The queue's lock also guards the time
 * of the last link, from which holds_sign_in judges whether a sign-in may still be running.
 */
#include "shell_commands/deep_links.hpp"

#include <cstddef>
#include <cstdio>
#include <utility>

namespace corvenly::shell_commands {

std::string json_string_literal(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the control test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string auth_callback_script(std::string_view link) {
  const std::string literal = json_string_literal(link);
  // The link goes into an array as well as an event, so a script that starts listening later can
  // still find it. An existing array is kept.
  return "window.__CORVENLY_PENDING_AUTH_CALLBACKS__ = window.__CORVENLY_PENDING_AUTH_CALLBACKS__ || []; "
         "window.__CORVENLY_PENDING_AUTH_CALLBACKS__.push(" +
         literal + "); window.dispatchEvent(new CustomEvent('corvenly:auth-callback', { detail: { url: " +
         literal + " } }));";
}

void queue_deep_link(std::vector<std::string>& queue, std::string link) {
  // A repeated link moves to the back and counts as the newest; with nine links queued, the trim
  // below drops the first.
  std::erase(queue, link);
  queue.push_back(std::move(link));
  if (queue.size() > kMaxPendingDeepLinks) {
    queue.erase(queue.begin(), queue.end() - static_cast<std::ptrdiff_t>(kMaxPendingDeepLinks));
  }
}

bool PendingDeepLinks::holds_sign_in(std::chrono::steady_clock::time_point now) {
  auto guard = links.lock_ignoring_poison();
  // With an empty queue, a link from 119 seconds ago still holds the sign-in; one from 120 seconds
  // ago does not.
  return !guard->empty() || (last_link && now - *last_link < kSignInUnderWay);
}

void enqueue_pending_deep_link(platform::AppHandle& app, std::string link) {
  auto queue = app.state().get<PendingDeepLinks>();
  if (!queue) return;
  auto guard = queue->links.lock();
  if (!guard) return;
  queue->last_link = std::chrono::steady_clock::now();
  queue_deep_link(**guard, std::move(link));
}

void dispatch_deep_link_to_window(platform::Window& window, std::string_view link) {
  (void)window.webview().evaluate_script(auth_callback_script(link));
}

void drain_pending_deep_links_to_webview(platform::AppHandle& app, platform::Webview& webview) {
  auto queue = app.state().get<PendingDeepLinks>();
  if (!queue) return;
  auto guard = queue->links.lock();
  if (!guard) return;
  // Set even when no link was waiting.
  queue->drained = true;
  auto links = std::exchange(**guard, {});
  // The time restarts at the handover, since a link may have waited long for its page.
  if (!links.empty()) queue->last_link = std::chrono::steady_clock::now();
  for (const auto& link : links) (void)webview.evaluate_script(auth_callback_script(link));
}

}  // namespace corvenly::shell_commands
