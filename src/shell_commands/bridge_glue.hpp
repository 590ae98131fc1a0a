#pragma once
// The shell's side of the command bridge and of the engine: the engine
// factory over DesktopEngine, the bridge's ShellServices over the platform,
// and the platform command handler that hands calls to the dispatcher.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/desktop_engine.hpp"
#include "platform/app.hpp"
#include "shell_commands/dispatcher.hpp"
#include "shell_commands/engine_seam.hpp"
#include "shell_commands/shell_services.hpp"
#include "shell_commands/update_seam.hpp"

namespace corvenly::shell_commands {

// DesktopEngine::open_in_background, registered as "DesktopEngine"; the
// person is told store_notice() of its store.
class DesktopEngineFactory final : public EngineFactory {
 public:
  // How long the way out waits for the opener's thread.
  static constexpr std::chrono::milliseconds kOpenerWait{5000};
  // `rebuild_progress`: told after each step of an older store's rebuild
  // (tests hold the rebuild there). `opener_wait`: kOpenerWait but in tests.
  explicit DesktopEngineFactory(engine::EngineEnvironment environment = {},
                                std::function<void(std::uint64_t)> rebuild_progress = {},
                                std::chrono::milliseconds opener_wait = kOpenerWait)
      : environment_(environment), rebuild_progress_(std::move(rebuild_progress)), opener_wait_(opener_wait) {}
  // The engine has a web view: its data is a step of every sign-out.
  platform::AnyState open(const std::filesystem::path& store_file, std::function<void(StoreOpened)> opened) override;
  void stop_opening() override;
  bool web_view_data_to_clear() override;
  void web_view_data_cleared() override;

 private:
  engine::EngineEnvironment environment_;
  std::function<void(std::uint64_t)> rebuild_progress_;
  std::chrono::milliseconds opener_wait_;
  std::weak_ptr<engine::DesktopEngine> opening_;
  // An engine whose opener still ran at the way out: its destructor would
  // wait for that thread, so it lives as long as this factory (the program
  // ends before, by _Exit).
  std::shared_ptr<engine::DesktopEngine> kept_;
  // The sign-out whose web view's data the start clears before its first page.
  engine::SignOutEpoch clear_for_ = 0;
};

// ShellServices over the running application. Made on the main thread;
// usable once attached (the first command attaches it) until detached when
// the event loop has ended. The one window "main" lives as long as the loop:
// closing it ends the application.
class PlatformShellServices final : public ShellServices {
 public:
  static constexpr std::string_view kEnded = "the application's main loop has ended";

  PlatformShellServices();
  // Main thread.
  void attach(platform::AppHandle& app);
  // Main thread, after the loop has ended: later requests fail or do nothing.
  void detach();

  Result<void> run_on_main_thread(std::move_only_function<void()> task) override;
  bool is_main_thread() const override;
  bool main_window_exists() override;
  void unminimize_main_window() override;
  void show_main_window() override;
  void focus_main_window() override;
  void run_in_main_page(std::string script) override;
  void activate_application() override;
  void choose_folder(std::string_view message, FolderChosen done) override;
  void clear_website_data(WebsiteDataCleared done) override;

 private:
  void on_main_window(void (*op)(platform::Window&));

  const std::thread::id main_thread_;
  std::mutex mutex_;  // guards app_ against detach
  platform::AppHandle* app_ = nullptr;
};

// The platform command handler over the bridge. The dispatcher is made at
// the first call (on the main thread), with the registered engine,
// `services`, which it attaches, and the update driver's command runner
// (none without a driver); a declined name is left to the platform.
platform::CommandHandler bridge_command_handler(std::shared_ptr<PlatformShellServices> services,
                                                UpdateDriver* updates = nullptr);

}  // namespace corvenly::shell_commands
