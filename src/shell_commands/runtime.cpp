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
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace

std::string task_panicked_text(std::uint64_t task_id, std::exception_ptr failure) {
  std::string out = "task " + std::to_string(task_id) + " panicked";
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
    : worker_count_(worker_threads(options.workers)) {
  blocking_.emplace(std::max<std::size_t>(1, options.blocking_threads));
  workers_.emplace(worker_count_);
}

CommandRuntime::~CommandRuntime() { shutdown(); }

void CommandRuntime::post_worker(std::move_only_function<void()> task) {
  // Dropping the task here answers its reply as cancelled.
  if (stopped_.load()) return;
  asio::post(*workers_, std::move(task));
}

void CommandRuntime::run_blocking(ReplyOnce reply,
                                  std::move_only_function<Result<std::string>()> work) {
  const std::uint64_t id = next_task_id();
  reply.set_fallback(task_cancelled_text(id));
  if (!blocking_) return;  // dropped: `reply` answers cancelled
  asio::post(*blocking_, [id, reply = std::move(reply), work = std::move(work)]() mutable {
    try {
      reply.send(work());
    } catch (...) {
      reply.send(CommandReply::error(task_panicked_text(id, std::current_exception())));
    }
  });
}

void CommandRuntime::shutdown() {
  if (stopped_.exchange(true)) return;
  // Destroying a pool destroys the work it never ran, and with it the reply
  // channels, which answer cancelled.
  workers_->stop();
  workers_->join();
  workers_.reset();
  blocking_->stop();
  blocking_->join();
  blocking_.reset();
}

}  // namespace corvenly::shell_commands
