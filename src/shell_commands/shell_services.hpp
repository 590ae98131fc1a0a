#pragma once
// What the commands need of the application shell; the shell implements it
// (GTK here), tests use a fake. Unless a line says otherwise a member may be
// called from any thread and must not wait for the main thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace corvenly::shell_commands {

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // Queues `task` to run once on the main thread and returns at once. Fails
  // with the shell's text when the main loop takes no more work (it has
  // ended); `task` is then destroyed unrun.
  virtual Result<void> run_on_main_thread(std::move_only_function<void()> task) = 0;
  // True on the thread that runs the main loop.
  virtual bool is_main_thread() const = 0;

  // The window "main". Each request is best-effort: it is handed to the main
  // thread, not waited for, and does nothing when the window does not exist.
  virtual bool main_window_exists() = 0;
  virtual void unminimize_main_window() = 0;
  virtual void show_main_window() = 0;
  // Raises and focuses the window without unminimizing it.
  virtual void focus_main_window() = 0;

  // Hands `script` to the main thread to run in the page of "main"; does
  // nothing when the window does not exist.
  virtual void run_in_main_page(std::string script) = 0;

  // Main thread only. Brings the application in front of the others.
  virtual void activate_application() = 0;

  // Main thread only. Opens the folder chooser (folders only, one choice,
  // new folders allowed, modal and transient for "main"), with `message` as
  // its message and "Choose Folder" on its accept button, and returns at
  // once. `done` is called at most once, on the main thread, with the
  // chosen folder's path as the chooser gives it, or nullopt when nothing was
  // chosen (cancelled, closed, a folder that is not a local path); destroying
  // it uncalled means nothing was chosen as well.
  using FolderChosen = std::move_only_function<void(std::optional<std::string> path)>;
  virtual void choose_folder(std::string_view message, FolderChosen done) = 0;

  // Hands the clearing of everything the webview keeps (cache, storage,
  // cookies; every origin) to the main thread and returns at once. `done`
  // is called once, on the main thread with the outcome, or at once with
  // the failure when the main loop takes no more work.
  using WebsiteDataCleared = std::move_only_function<void(Result<void>)>;
  virtual void clear_website_data(WebsiteDataCleared done) = 0;
};

}  // namespace corvenly::shell_commands
