#pragma once
// The watched folder's file work on a thread of its own, so that a read that
// never returns (a mount that stopped answering, a device that hangs) ends
// the pass within a bound instead of holding it, and every later pass, for
// good. A job reports progress as it goes; one that makes none for the
// bound is given up, and so is the worker: the thread is left to finish that
// read on its own, touching only what the job owns.
//
// Used from one thread at a time (the pass's).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace corvenly::intake {

class FolderWorker {
 public:
  // Called by a job after each step that got somewhere (a block read, an
  // entry listed).
  using Progress = std::function<void()>;
  using Job = std::function<void(const Progress&)>;

  explicit FolderWorker(std::chrono::milliseconds stall);
  // Ends the thread; one given up is not waited for.
  ~FolderWorker();
  FolderWorker(const FolderWorker&) = delete;
  FolderWorker& operator=(const FolderWorker&) = delete;

  // Runs the job on the worker and waits for it. False when it made no
  // progress for the bound: the job goes on alone (it must own, or share,
  // everything it uses), and every later run() is false at once.
  bool run(Job job);
  bool given_up() const { return given_up_; }
  std::chrono::milliseconds stall() const { return stall_; }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    Job job;
    bool has_job = false;
    bool done = false;
    bool quit = false;
    std::uint64_t ticks = 0;
  };
  static void loop(const std::shared_ptr<Shared>& shared);

  std::chrono::milliseconds stall_;
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::thread thread_;
  bool given_up_ = false;
};

}  // namespace corvenly::intake
