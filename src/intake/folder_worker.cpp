/*
 * Hands one job at a time to a second thread through state guarded by one mutex: run posts the job
 * and waits, loop takes it and signals when it is done.
 */
#include "intake/folder_worker.hpp"

namespace corvenly::intake {

FolderWorker::FolderWorker(std::chrono::milliseconds stall)
    : stall_(stall), thread_([shared = shared_] { loop(shared); }) {}

FolderWorker::~FolderWorker() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->quit = true;
  }
  shared_->changed.notify_all();
  if (given_up_) {
    // Joining could block for good; the thread's own shared_ptr keeps Shared alive after this
    // object is gone.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void FolderWorker::loop(const std::shared_ptr<Shared>& shared) {
  const Progress progress = [weak = std::weak_ptr<Shared>(shared)] {
    if (const auto s = weak.lock()) {
      const std::lock_guard lock(s->mutex);
      ++s->ticks;
    }
  };
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return shared->has_job || shared->quit; });
    if (!shared->has_job) return;
    Job job = std::move(shared->job);
    shared->has_job = false;
    // The job runs unlocked because its progress calls take the same mutex.
    lock.unlock();
    job(progress);
    job = nullptr;  // what it owns goes here, on the worker
    lock.lock();
    shared->done = true;
    shared->changed.notify_all();
  }
}

bool FolderWorker::run(Job job) {
  if (given_up_) return false;
  std::unique_lock lock(shared_->mutex);
  shared_->job = std::move(job);
  shared_->has_job = true;
  shared_->done = false;
  shared_->changed.notify_all();
  for (;;) {
    const std::uint64_t seen = shared_->ticks;
    if (shared_->changed.wait_for(lock, stall_, [&] { return shared_->done; })) return true;
    // Ticks do not wake the wait. With a stall of 10 s, a job whose last tick comes at 1 s is
    // given up at 20 s.
    if (shared_->ticks == seen) {
      given_up_ = true;
      return false;
    }
  }
}

}  // namespace corvenly::intake
