/*
 * Carries one folder choice from the chooser on the main thread to the waiting command, through a
 * shared state guarded by a mutex. The chooser's callback owns the sender and the command waits on
 * the receiver. The first delivery wins, and a sender dropped unsent delivers nothing, so the wait
 * need not run to its limit when no answer can come.
 */
#include "shell_commands/folder_picker.hpp"

#include <utility>

#include "common/text.hpp"

namespace corvenly::shell_commands {

std::pair<PickerAnswer::Sender, PickerAnswer::Receiver> PickerAnswer::open() {
  auto state = std::make_shared<PickerAnswer>();
  return {Sender(state), Receiver(state)};
}

void PickerAnswer::deliver(std::optional<std::string> path) {
  std::lock_guard lock(mutex_);
  if (delivered_) return;
  delivered_ = true;
  // After a timeout nobody reads the path, so it is not stored.
  if (!closed_) path_ = std::move(path);
  arrived_.notify_all();
}

PickerAnswer::Sender::~Sender() {
  if (state_) state_->deliver(std::nullopt);
}

void PickerAnswer::Sender::send(std::optional<std::string> path) {
  if (!state_) return;
  state_->deliver(std::move(path));
  // With the state gone, the destructor does not deliver a second time.
  state_.reset();
}

PickerAnswer::Receiver::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex_);
  state_->closed_ = true;
}

std::optional<std::string> PickerAnswer::Receiver::wait_for(std::chrono::milliseconds limit) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mutex_);
  // The predicate also catches an answer that came before the wait began, and it ignores spurious
  // wake-ups.
  const bool arrived = state_->arrived_.wait_for(lock, limit, [&] { return state_->delivered_; });
  // Set under the lock deliver() takes, so an answer racing the timeout is either returned here or
  // dropped.
  state_->closed_ = true;
  if (!arrived) return std::nullopt;
  return std::exchange(state_->path_, std::nullopt);
}

std::optional<std::string> picked_folder_text(std::string_view chosen) {
  std::string_view path = text::trim(chosen);
  if (path.empty()) return std::nullopt;
  // The loop below would empty "/"; a longer path such as "/Users/a//" becomes "/Users/a".
  if (path.size() == 1) return std::string(path);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

void run_folder_panel(ShellServices& shell, PickerAnswer::Sender answer, std::string message) {
  // Dropping `answer` unsent ends the wait at once with nothing.
  if (!shell.is_main_thread()) return;
  shell.activate_application();
  if (shell.main_window_exists()) {
    shell.unminimize_main_window();
    shell.show_main_window();
    shell.focus_main_window();
  }
  shell.choose_folder(message,
                      [answer = std::move(answer)](std::optional<std::string> chosen) mutable {
                        answer.send(chosen ? picked_folder_text(*chosen) : std::nullopt);
                      });
}

}  // namespace corvenly::shell_commands
