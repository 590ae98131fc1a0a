/*
 * Routes window and application events to the update driver, the engine's store and the main
 * window. The made hooks are thin lambdas that hold the driver by reference, so it must outlive
 * them. Opened links go to the main window when it exists and otherwise wait in the pending queue.
 */
#include "shell_commands/hooks.hpp"

#include <string>

#include "engine/desktop_engine.hpp"
#include "identity/identity.hpp"
#include "platform/url.hpp"
#include "shell_commands/deep_links.hpp"
#include "shell_commands/menus.hpp"

namespace corvenly::shell_commands {

void handle_window_event(platform::AppHandle& app, const platform::WindowEvent& event, UpdateDriver& updates) {
  // The kind alone is not enough: an event of this kind with focused false is passed over.
  if (event.kind == platform::WindowEventKind::Focused && event.focused) updates.on_focus(app);
}

void handle_run_event(platform::AppHandle& app, const platform::RunEvent& event, UpdateDriver& updates) {
  switch (event.kind) {
    case platform::RunEventKind::Exit:
      updates.install_on_exit(app);
      // The program ends without closing the store: what the log holds (a
      // signed-out person's rows among it) is folded back and the log emptied.
      if (auto engine = app.state().get<engine::DesktopEngine>()) engine->checkpoint_store();
      return;
    case platform::RunEventKind::OpenedUrls: {
      const std::string prefix = std::string(identity::URL_SCHEME) + "://";
      for (const auto& url : event.urls) {
        auto text = platform::serialize_url(url);
        // The prefix includes "://", so a longer scheme that merely begins with the same letters
        // does not match. A URL that fails to serialize is skipped and the rest still go on.
        if (!text || !text->starts_with(prefix)) continue;
        if (platform::Window* main = app.window("main")) {
          raise_window(*main);
          dispatch_deep_link_to_window(*main, *text);
        } else {
          enqueue_pending_deep_link(app, std::move(*text));
        }
      }
      return;
    }
    default:
      return;
  }
}

void raise_window(platform::Window& window) {
  (void)window.unminimize();
  (void)window.show();
  (void)window.set_focus();
}

platform::WindowEventHook make_window_event_hook(UpdateDriver& updates) {
  // The window argument is left unnamed: focus on any window reaches the driver, not only on
  // "main".
  return [&updates](platform::AppHandle& app, platform::Window&, const platform::WindowEvent& event) {
    handle_window_event(app, event, updates);
  };
}

platform::SetupHook make_setup_hook(UpdateDriver& updates) {
  // The result of setup_app is returned unchanged, so its error reaches whoever runs the hook.
  return [&updates](platform::AppHandle& app) -> Result<void> { return setup_app(app, updates); };
}

platform::RunEventHandler make_run_event_handler(UpdateDriver& updates) {
  return [&updates](platform::AppHandle& app, const platform::RunEvent& event) {
    handle_run_event(app, event, updates);
  };
}

}  // namespace corvenly::shell_commands
