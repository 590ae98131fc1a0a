#pragma once
// Test harness of the command bridge: a fake shell, a fixed clock, a reply
// log that counts replies per call, and an in-memory engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/crypto.hpp"
#include "engine/desktop_engine.hpp"
#include "shell_commands/dispatcher.hpp"

namespace corvenly::shell_commands::testing {

// A clock at a fixed instant that a test can move or make throw.
class TestClock final : public Clock {
 public:
  explicit TestClock(std::int64_t ms) : ms_(ms) {}
  std::int64_t now_ms() const override;
  void set(std::int64_t ms) { ms_.store(ms); }
  // Every later read throws std::runtime_error(message), or an int when the
  // message is empty.
  void throw_on_read(std::string message);

 private:
  std::atomic<std::int64_t> ms_;
  std::atomic<bool> throws_{false};
  std::string message_;
};

// Counts up from 0, so the drawn bytes are known.
class CountingRandom final : public crypto::RandomSource {
 public:
  Result<void> fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mutex_;
  std::uint8_t next_ = 0;
};

// The shell as the commands see it. The main thread is whichever thread
// calls pump_main(); window requests and chooser openings are logged.
class FakeShellServices final : public ShellServices {
 public:
  Result<void> run_on_main_thread(std::move_only_function<void()> task) override;
  bool is_main_thread() const override;
  bool main_window_exists() override;
  void unminimize_main_window() override;
  void show_main_window() override;
  void focus_main_window() override;
  // Logs "page:<script>".
  void run_in_main_page(std::string script) override;
  void activate_application() override;
  void choose_folder(std::string_view message, FolderChosen done) override;
  // Logs "clear-website-data" and answers ok at once, on the calling thread.
  void clear_website_data(WebsiteDataCleared done) override;

  // Runs the queued main-thread tasks on the calling thread; their count.
  std::size_t pump_main();
  // Later run_on_main_thread calls fail with `text`.
  void refuse_main_thread(std::string text);
  // The main loop ends, as the real shell's does: later run_on_main_thread
  // calls fail with kLoopEnded and queued tasks are destroyed unrun. A
  // queued task may hold this object (the folder picker's does), so tests
  // end with this, or the two would keep each other alive.
  void close_loop();
  void set_main_window(bool exists);
  // "unminimize", "show", "focus", "page:<script>", "activate",
  // "choose:<message>", "clear-website-data".
  std::vector<std::string> log() const;
  // The callbacks of choosers still open, oldest first; the test answers them.
  std::vector<FolderChosen> take_open_choosers();

 private:
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> main_queue_;
  std::optional<std::string> refusal_;
  bool window_ = true;
  std::vector<std::string> log_;
  std::vector<FolderChosen> choosers_;
  std::atomic<std::thread::id> main_thread_{};
};

// Hands out reply callbacks and records what each receives.
class ReplyLog {
 public:
  // A callback for a new call; `index` names the call for wait().
  ReplyCallback callback(std::size_t& index);
  // The first reply of that call, or none after `timeout`.
  std::optional<CommandReply> wait(std::size_t index,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // How many replies each call received so far, by call index.
  std::vector<std::size_t> counts() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<CommandReply>> replies_;
};

std::shared_ptr<engine::DesktopEngine> make_engine(const Clock& clock,
                                                   crypto::RandomSource& random);

}  // namespace corvenly::shell_commands::testing
