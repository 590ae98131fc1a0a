/*
 * Lets a test drive the shell commands step by step and then look at what they did. Main-thread
 * work waits in a queue until the test calls pump_main(), and the calling thread then counts as
 * the main one. Window and page calls are logged in order, but only while the window is set to
 * exist. Replies are filed per call, so a second reply to the same call shows up in counts().
 */
#include "support/shell_commands_harness.hpp"

#include <stdexcept>
#include <thread>

#include "platform/app.hpp"

namespace corvenly::shell_commands::testing {

std::int64_t TestClock::now_ms() const {
  if (throws_.load()) {
    if (message_.empty()) throw 42;
    throw std::runtime_error(message_);
  }
  return ms_.load();
}

void TestClock::throw_on_read(std::string message) {
  message_ = std::move(message);
  // Stored after the message, so a reader on another thread that sees the flag also sees the full
  // text.
  throws_.store(true);
}

Result<void> CountingRandom::fill(std::span<std::uint8_t> out) {
  std::lock_guard lock(mutex_);
  // Goes on across calls and wraps after 255: a fill of 4 bytes gives 0 to 3, and the next fill
  // starts at 4.
  for (auto& b : out) b = next_++;
  return ok();
}

Result<void> FakeShellServices::run_on_main_thread(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  if (refusal_) return fail(*refusal_);
  main_queue_.push_back(std::move(task));
  return ok();
}

bool FakeShellServices::is_main_thread() const {
  // False on every thread before the first pump_main(), since a default id matches no running
  // thread.
  return main_thread_.load() == std::this_thread::get_id();
}

bool FakeShellServices::main_window_exists() {
  std::lock_guard lock(mutex_);
  return window_;
}

void FakeShellServices::unminimize_main_window() {
  std::lock_guard lock(mutex_);
  if (window_) log_.emplace_back("unminimize");
}

void FakeShellServices::show_main_window() {
  std::lock_guard lock(mutex_);
  if (window_) log_.emplace_back("show");
}

void FakeShellServices::focus_main_window() {
  std::lock_guard lock(mutex_);
  if (window_) log_.emplace_back("focus");
}

void FakeShellServices::run_in_main_page(std::string script) {
  std::lock_guard lock(mutex_);
  if (window_) log_.push_back("page:" + script);
}

void FakeShellServices::activate_application() {
  std::lock_guard lock(mutex_);
  log_.emplace_back("activate");
}

void FakeShellServices::choose_folder(std::string_view message, FolderChosen done) {
  std::lock_guard lock(mutex_);
  log_.push_back("choose:" + std::string(message));
  // The callback stays unanswered here until the test takes it with take_open_choosers().
  choosers_.push_back(std::move(done));
}

void FakeShellServices::clear_website_data(WebsiteDataCleared done) {
  {
    std::lock_guard lock(mutex_);
    log_.emplace_back("clear-website-data");
  }
  // Called after the lock is released, so the callback may use this object again; the mutex is not
  // recursive.
  done(ok());
}

std::size_t FakeShellServices::pump_main() {
  main_thread_.store(std::this_thread::get_id());
  std::size_t ran = 0;
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (main_queue_.empty()) break;
      task = std::move(main_queue_.front());
      main_queue_.pop_front();
    }
    // Runs without the lock, so a task may queue another, which this same pump also runs and
    // counts.
    task();
    ++ran;
  }
  return ran;
}

void FakeShellServices::refuse_main_thread(std::string text) {
  std::lock_guard lock(mutex_);
  refusal_ = std::move(text);
}

void FakeShellServices::close_loop() {
  // Declared before the lock so that it is destroyed after the unlock: a task's captures may call
  // back into this object or hold the last reference to it.
  std::deque<std::move_only_function<void()>> dropped;
  std::lock_guard lock(mutex_);
  refusal_ = std::string(platform::kLoopEnded);
  dropped.swap(main_queue_);
}

void FakeShellServices::set_main_window(bool exists) {
  std::lock_guard lock(mutex_);
  window_ = exists;
}

std::vector<std::string> FakeShellServices::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<ShellServices::FolderChosen> FakeShellServices::take_open_choosers() {
  std::lock_guard lock(mutex_);
  return std::exchange(choosers_, {});
}

ReplyCallback ReplyLog::callback(std::size_t& index) {
  std::lock_guard lock(mutex_);
  index = replies_.size();
  replies_.emplace_back();
  // The index is copied because the caller's variable may be gone when the reply comes; the log
  // itself must outlive the callback.
  return [this, i = index](CommandReply reply) {
    // Notified under the lock, so a waiter that returns may destroy the log.
    std::lock_guard lock(mutex_);
    replies_[i].push_back(std::move(reply));
    changed_.notify_all();
  };
}

std::optional<CommandReply> ReplyLog::wait(std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The condition is tested before waiting, so a reply that came earlier is returned at once.
  if (!changed_.wait_for(lock, timeout, [&] { return !replies_[index].empty(); })) {
    return std::nullopt;
  }
  return replies_[index].front();
}

std::vector<std::size_t> ReplyLog::counts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::size_t> out;
  for (const auto& r : replies_) out.push_back(r.size());
  return out;
}

std::shared_ptr<engine::DesktopEngine> make_engine(const Clock& clock,
                                                   crypto::RandomSource& random) {
  engine::EngineEnvironment environment;
  // The hardware profile is built from fixed values, 16 GiB and x86_64, not read from the machine
  // running the test.
  environment.hardware = models::profile_for(16ull << 30, "x86_64");
  environment.random = &random;
  environment.clock = &clock;
  auto made = engine::DesktopEngine::new_in_memory(environment);
  if (!made) throw std::runtime_error(made.error());
  return std::shared_ptr<engine::DesktopEngine>(std::move(*made));
}

}  // namespace corvenly::shell_commands::testing
