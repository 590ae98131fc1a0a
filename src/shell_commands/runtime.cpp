/*
 * Runs command tasks on worker pools and slower work on a pool created on demand. Worker tasks are
 * counted from posting to end, and the idle timer reads that count and the last end time to find a
 * quiet moment. `stopped_` gates new work, while the two mutexes keep the timer and the blocking
 * pool from changing under a caller. Shutdown sets the flag, ends the workers, and only then takes
 * the blocking pool away.
 */
#include "shell_commands/runtime.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <asio/post.hpp>

#include "common/json_record.hpp"

namespace corvenly::shell_commands {
namespace {

std::size_t worker_threads(std::size_t requested) {
  if (requested > 0) return requested;
  // `hardware_concurrency` may return 0 when the count is unknown, and a pool needs at least one
  // thread.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

std::string task_panicked_text(std::uint64_t task_id, std::exception_ptr failure) {
  std::string out = "task " + std::to_string(task_id) + " panicked";
  // The pointer tells an empty message from none: an empty `what()` still adds ` with message ""`,
  // while an unknown type adds nothing.
  const std::string* message = nullptr;
  std::string text;
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
    message = &text;
  } catch (const std::string& s) {
    text = s;
    message = &text;
  } catch (const char* s) {
    if (s != nullptr) {
      text = s;
      message = &text;
    }
  } catch (...) {
  }
  if (message != nullptr) {
    out += " with message ";
    out += json::dump(json::Json(*message));
  }
  return out;
}

std::string task_cancelled_text(std::uint64_t task_id) {
  return "task " + std::to_string(task_id) + " was cancelled";
}

CommandRuntime::CommandRuntime(Options options)
    : worker_count_(worker_threads(options.workers)),
      blocking_threads_(std::max<std::size_t>(1, options.blocking_threads)) {
  // The lane is taken out of the total: 8 workers make 1 preferred thread and 7 shared ones. A
  // single worker gets no lane, only a shared pool of one.
  if (worker_count_ > 1) preferred_.emplace(1);
  workers_.emplace(worker_count_ > 1 ? worker_count_ - 1 : 1);
}

CommandRuntime::~CommandRuntime() { shutdown(); }

void CommandRuntime::post_worker(std::move_only_function<void()> task) {
  // Dropping the task here answers its reply as cancelled.
  if (stopped_.load()) return;
  // Counted when posted rather than when started, so a task still waiting in a queue also holds
  // back quiet work.
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  task = [this, task = std::move(task)]() mutable {
    // A destructor does the bookkeeping so that a task that throws is still counted as ended.
    struct Ended {
      CommandRuntime& runtime;
      ~Ended() {
        runtime.last_end_.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                                std::memory_order_relaxed);
        runtime.in_flight_.fetch_sub(1, std::memory_order_release);
      }
    } ended{*this};
    task();
  };
  // Asio wakes its idle threads in turn, so a lone call would land on a
  // different, cache-cold thread each time; measured, that costs more than
  // the hand-off itself.
  if (preferred_ && !preferred_busy_.exchange(true, std::memory_order_acquire)) {
    // Only the caller that turned the flag from false to true gets here, and the flag stays set
    // until the task ends, so nothing queues behind a running task in the lane.
    asio::post(*preferred_, [this, task = std::move(task)]() mutable {
      struct Release {
        std::atomic<bool>& busy;
        ~Release() { busy.store(false, std::memory_order_release); }
      } release{preferred_busy_};
      task();
    });
    return;
  }
  asio::post(*workers_, std::move(task));
}

void CommandRuntime::run_blocking(ReplyOnce reply,
                                  std::move_only_function<Result<std::string>()> work) {
  const std::uint64_t id = next_task_id();
  // Set before the hand-off, so work dropped at any later point answers with its own id.
  reply.set_fallback(task_cancelled_text(id));
  std::lock_guard lock(blocking_mutex_);
  // After the stop, an existing pool still takes work from commands that are finishing; only the
  // creation of a new one is refused.
  if (stopped_.load() && !blocking_) return;  // dropped: `reply` answers cancelled
  if (!blocking_) blocking_ = std::make_unique<asio::thread_pool>(blocking_threads_);
  asio::post(*blocking_, [id, reply = std::move(reply), work = std::move(work)]() mutable {
    try {
      // If `work` throws, nothing has been sent yet, so the handler below can still use the
      // channel. `send` swallows what the callback throws.
      reply.send(work());
    } catch (...) {
      reply.send(CommandReply::error(task_panicked_text(id, std::current_exception())));
    }
  });
}

void CommandRuntime::once_quiet(std::chrono::milliseconds quiet, std::move_only_function<void()> work) {
  std::lock_guard lock(quiet_mutex_);
  if (stopped_.load()) return;
  if (!quiet_timer_) quiet_timer_.emplace(workers_->get_executor());
  quiet_ = quiet;
  quiet_work_ = std::move(work);
  wait_quiet(std::chrono::steady_clock::now() + quiet);
}

// Called with quiet_mutex_ held.
void CommandRuntime::wait_quiet(std::chrono::steady_clock::time_point at) {
  // Setting a new expiry cancels the earlier wait, whose handler then returns on its error.
  quiet_timer_->expires_at(at);
  quiet_timer_->async_wait([this](const std::error_code& error) {
    if (error || stopped_.load()) return;
    std::move_only_function<void()> work;
    {
      std::lock_guard lock(quiet_mutex_);
      // A wait that had already expired cannot be cancelled, so its handler may find the work
      // already taken.
      if (!quiet_work_) return;
      const auto now = std::chrono::steady_clock::now();
      const std::chrono::steady_clock::time_point ended{
          std::chrono::steady_clock::duration(last_end_.load(std::memory_order_relaxed))};
      // With a quiet time of 500 ms, a timer firing at 1500 after a task ended at 1300 is too
      // early (1500 < 1800), so it waits again until 1500 + 500 = 2000.
      if (in_flight_.load(std::memory_order_acquire) != 0 || now < ended + quiet_) {
        wait_quiet(std::max(now, ended) + quiet_);
        return;
      }
      work = std::move(quiet_work_);
      // A moved-from function is in an unspecified state, so it is cleared for the null test above
      // to hold.
      quiet_work_ = nullptr;
    }
    // Called with the mutex released, so the work may itself call `once_quiet` without
    // deadlocking.
    work();
  });
}

void CommandRuntime::shutdown() {
  if (stopped_.exchange(true)) return;
  {
    std::lock_guard lock(quiet_mutex_);
    if (quiet_timer_) quiet_timer_->cancel();
  }
  // Destroying a pool destroys the work it never ran, and with it the reply
  // channels, which answer cancelled.
  for (auto* pool : {&preferred_, &workers_}) {
    if (!*pool) continue;
    (*pool)->stop();
    (*pool)->join();
  }
  {
    std::lock_guard lock(quiet_mutex_);
    quiet_timer_.reset();  // before the pool it waits on
    quiet_work_ = nullptr;
  }
  preferred_.reset();
  workers_.reset();
  std::unique_ptr<asio::thread_pool> blocking;
  {
    std::lock_guard lock(blocking_mutex_);
    // Moved out under the lock but joined outside it, so a running job that calls `run_blocking`
    // is not stuck on the mutex; it finds no pool and its new work is dropped.
    blocking = std::move(blocking_);
  }
  if (blocking) {
    blocking->stop();
    blocking->join();
  }
}

}  // namespace corvenly::shell_commands
