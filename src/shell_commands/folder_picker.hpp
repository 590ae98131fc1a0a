#pragma once
// The folder picker behind `desktop_pick_folder`: one picker at a time, the
// chooser on the main thread, the wait for its answer on the blocking pool.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell_commands/shell_services.hpp"

namespace corvenly::shell_commands {

// True from the moment a picker command claims it (one seq_cst exchange)
// until that command's wait has ended.
inline std::atomic<bool> FOLDER_PICKER_OPEN{false};

// The panel's message when the page gives no title, or a blank one.
inline constexpr std::string_view kDefaultPickerTitle = "Select a folder";

// Carries at most one answer (a path, or nothing) from the chooser to the
// waiting command. Either end may go first: a sender dropped unsent answers
// nothing, and an answer sent after the wait gave up is dropped.
class PickerAnswer {
 public:
  class Sender {
   public:
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) = delete;
    ~Sender();
    // The first call delivers; later ones do nothing. Never blocks.
    void send(std::optional<std::string> path);

   private:
    friend class PickerAnswer;
    explicit Sender(std::shared_ptr<PickerAnswer> state) : state_(std::move(state)) {}
    std::shared_ptr<PickerAnswer> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) = delete;
    // Closes the channel: an answer sent afterwards is dropped.
    ~Receiver();
    // The answer when it comes within `limit`; nothing on a timeout or a
    // sender dropped unsent. Once only.
    std::optional<std::string> wait_for(std::chrono::milliseconds limit);

   private:
    friend class PickerAnswer;
    explicit Receiver(std::shared_ptr<PickerAnswer> state) : state_(std::move(state)) {}
    std::shared_ptr<PickerAnswer> state_;
  };

  static std::pair<Sender, Receiver> open();

 private:
  void deliver(std::optional<std::string> path);

  std::mutex mutex_;
  std::condition_variable arrived_;
  bool delivered_ = false;
  bool closed_ = false;
  std::optional<std::string> path_;
};

// The chooser's path as the page gets it: white space trimmed; "" is
// nothing; a one-byte path unchanged ("/" stays "/"); otherwise every
// trailing "/" removed (only slashes leave "", which the safety check
// refuses). Pure.
std::optional<std::string> picked_folder_text(std::string_view chosen);

// The panel step, on the main thread: nothing is sent off it. Brings the
// application and the window "main" forward, opens the chooser with
// `message` and sends its normalised answer through `answer`.
void run_folder_panel(ShellServices& shell, PickerAnswer::Sender answer, std::string message);

}  // namespace corvenly::shell_commands
