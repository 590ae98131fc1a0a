#pragma once
// The commands' asynchronous runtime: worker threads for command tasks and a
// separate pool for blocking work, all standalone Asio thread pools; the
// blocking pool starts with the first blocking work, as most runs never have
// any. Of the
// workers, one is the preferred lane: a task goes there whenever it is idle,
// so calls that come one at a time keep running on one warm thread; the
// others take what arrives while it is busy. Work is never cancelled while
// the runtime runs; at shutdown work not yet started is dropped, and its
// reply channel answers "task N was cancelled".
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "common/result.hpp"
#include "shell_commands/reply_once.hpp"

namespace corvenly::shell_commands {

// "task {id} panicked with message \"...\"" for a failure that carries a
// message (a std::exception, a thrown string), "task {id} panicked" otherwise.
std::string task_panicked_text(std::uint64_t task_id, std::exception_ptr failure);
// "task {id} was cancelled".
std::string task_cancelled_text(std::uint64_t task_id);

class CommandRuntime {
 public:
  struct Options {
    std::size_t workers = 0;  // 0: one per hardware thread
    std::size_t blocking_threads = 16;
  };

  CommandRuntime() : CommandRuntime(Options{}) {}
  explicit CommandRuntime(Options options);
  CommandRuntime(const CommandRuntime&) = delete;
  CommandRuntime& operator=(const CommandRuntime&) = delete;
  // shutdown().
  ~CommandRuntime();

  // The identifier of a new piece of work; unique for the runtime, from 1.
  std::uint64_t next_task_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

  // Starts `task` on a worker thread (the preferred lane when it is idle) and
  // returns at once. Never throws; the task must catch its own failures.
  void post_worker(std::move_only_function<void()> task);

  // Runs `work` on the blocking pool, then sends its value or error text
  // through `reply` from that pool's thread. A `work` that throws answers the
  // panicked text; one dropped unrun answers the cancelled text. Returns at
  // once; the calling worker is not held.
  void run_blocking(ReplyOnce reply, std::move_only_function<Result<std::string>()> work);

  // Runs `work` once on a worker thread, the first time no worker task has
  // run or waited for `quiet` (counted from this call or from the last task
  // to end, whichever is later). Dropped unrun at shutdown. A second call
  // before the first ran replaces it.
  void once_quiet(std::chrono::milliseconds quiet, std::move_only_function<void()> work);

  // Stops both pools, waits for running work to end and drops queued work
  // (its replies answer cancelled before this returns). Workers stop first,
  // so a running command can still hand work to the blocking pool. Work
  // posted afterwards is dropped at once. Idempotent; must not run on a pool
  // thread, nor concurrently with post_worker.
  void shutdown();

  std::size_t worker_count() const { return worker_count_; }

 private:
  std::atomic<std::uint64_t> next_id_{1};
  std::size_t worker_count_;
  std::atomic<bool> stopped_{false};
  std::size_t blocking_threads_;
  std::mutex blocking_mutex_;  // guards making and ending blocking_
  std::unique_ptr<asio::thread_pool> blocking_;
  std::optional<asio::thread_pool> workers_;
  // One thread; present when there are two workers or more.
  std::optional<asio::thread_pool> preferred_;
  std::atomic<bool> preferred_busy_{false};
  // Worker tasks posted and not yet ended, and when the last one ended.
  std::atomic<std::size_t> in_flight_{0};
  std::atomic<std::chrono::steady_clock::rep> last_end_{0};
  std::mutex quiet_mutex_;  // guards the timer, its work and its wait
  std::optional<asio::steady_timer> quiet_timer_;
  std::move_only_function<void()> quiet_work_;
  std::chrono::milliseconds quiet_{0};
  void wait_quiet(std::chrono::steady_clock::time_point at);
};

}  // namespace corvenly::shell_commands
