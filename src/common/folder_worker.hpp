#pragma once
// The file work on one of the person's folders (the Markdown folder, the
// watched folder, a folder left behind), on a thread of the folder's own, so
// that a call on a mount that stopped answering (a network drive that hung,
// a device that hangs) holds its caller for a bound, not for good, and
// holds no lock of the caller's meanwhile.
//
// One worker per folder, kept across calls: a job that made no progress for
// its bound is given up and goes on alone on its thread, touching only what
// it owns (copies, shared pointers, the seam); its key (a file, a listing,
// the folder) stays blocked until that job returns, so nothing is read
// twice while a read of it hangs, and nothing grows with every call. Other
// keys go on, on a thread of their own, up to `most_stuck` jobs given up;
// past that, the folder as a whole counts as hung.
//
// What a job records about its work (the ledger of what it wrote) runs
// through settle(): at once while its caller still waits, which the caller
// cannot stop meanwhile; once the caller gave up, later: at the start of the
// folder's next job while that one's caller waits (so each job finds what
// the ones before it did recorded), or by whoever calls take_late() first.
//
// Any thread; run() calls of one worker are served one at a time, in turn.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_seam.hpp"
#include "common/poisonable.hpp"

namespace corvenly::files {

// How long a call on a person's folder may go without a step that answers.
inline constexpr std::chrono::milliseconds kFolderStall{30'000};

class FolderWorker {
 public:
  struct Bounds {
    // No step of the job answered for this long: given up.
    std::chrono::milliseconds stall = kFolderStall;
    // The whole call, the wait for the folder's earlier work included.
    std::optional<std::chrono::milliseconds> total;
  };
  enum class Outcome {
    Done,     // the job ran to its end
    Stalled,  // given up past a bound (or not begun within `total`)
    Blocked,  // not begun: an earlier job of this key never returned
    Hung,     // not begun: `most_stuck` jobs of the folder never returned
  };

  class Context {
   public:
    // The worker's seam: each call that returns counts as progress.
    FileSeam& seam();
    // A step that got somewhere without the seam (a listing's entries).
    void progress();
    // False once the caller stopped waiting: work not begun is left.
    bool wanted() const;
    // Runs `bookkeeping` now if the caller still waits (and keeps it from
    // leaving until it returns); else keeps it for take_late().
    void settle(std::function<void()> bookkeeping);
    // Runs `check` now if the caller still waits and answers it; false
    // once the caller left.
    bool while_waited(const std::function<bool()>& check);

   private:
    friend class FolderWorker;
    struct Task;
    explicit Context(Task& task) : task_(task) {}
    Task& task_;
  };
  using Job = std::function<void(Context&)>;

  // `seam` outlives the worker and every job given up.
  explicit FolderWorker(FileSeam& seam, std::size_t most_stuck = 4);
  // Ends the idle thread; jobs given up are not waited for.
  ~FolderWorker();
  FolderWorker(const FolderWorker&) = delete;
  FolderWorker& operator=(const FolderWorker&) = delete;

  // Runs the job and waits for it within `bounds`. A job given up keeps
  // `key` blocked until it returns.
  Outcome run(std::string_view key, Job job, Bounds bounds);

  // The bookkeeping of jobs that ended after their caller gave up, oldest
  // first, for the caller to run (with what the job's records need held).
  std::vector<std::function<void()>> take_late();

  // Jobs given up and still running; threads of the worker now.
  std::size_t stuck() const;
  std::size_t threads() const;
  // No job given up still runs, and no bookkeeping waits.
  bool idle() const;

 private:
  struct Shared;
  struct Runner;
  static void loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Runner>& runner);

  FileSeam& seam_;
  const std::size_t most_stuck_;
  // One run() at a time: `busy` under `turn_mutex_` (a plain mutex and a
  // condition, whose timed wait every thread checker follows).
  std::mutex turn_mutex_;
  std::condition_variable turn_free_;
  bool busy_ = false;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Runner> live_;  // under shared_->mutex
};

// The folders' workers: one per folder, told by its identity (the device
// and inode where the path leads, links followed), so every spelling of one
// folder (a link to it, a trailing "/", a second mount) shares its worker,
// and the late bookkeeping of a job on it comes before that folder's next
// job whatever spelling asks; a path that leads to no folder has a worker
// of its own, by its components. Finding where a path leads is a step on
// the folder itself, so it runs on a worker of its own within its bound.
class FolderWorkers {
 public:
  explicit FolderWorkers(FileSeam& seam);
  // The worker of the folder `path` leads to, made when first asked for;
  // none when the look at the folder did not answer within `bound` (or a
  // look at that spelling still hangs from before).
  std::shared_ptr<FolderWorker> of(std::string_view path, std::chrono::milliseconds bound);
  // Which worker the last of() of `path` (as spelled) gave, told by a key
  // that is the same for every spelling of one folder; none when `path`
  // was not looked at. No step on the folder.
  std::optional<std::string> key_of(std::string_view path) const;
  // Ends the workers of every folder but those of `keep` (as spelled) that
  // have nothing under way: no job given up still running, no bookkeeping
  // waiting. What a job given up still records is never dropped.
  void keep_only(const std::vector<std::string>& keep);
  // take_late() of every worker.
  std::vector<std::function<void()>> take_late();
  // Workers kept now, and their jobs given up and still running.
  std::size_t size() const;
  std::size_t stuck() const;

 private:
  struct State {
    std::map<std::string, std::shared_ptr<FolderWorker>, std::less<>> workers;  // by key
    std::map<std::string, std::string, std::less<>> keys;  // spelling -> key
  };
  FileSeam& seam_;
  // Where each spelling leads, looked at one spelling at a time.
  FolderWorker lookups_;
  mutable Poisonable<State> state_;
};

}  // namespace corvenly::files
