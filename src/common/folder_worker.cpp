/*
 * Runs folder jobs on separate threads, so that a call hanging in the kernel costs the caller a
 * limited wait. FolderWorker::run() hands one job at a time to its live thread and watches a
 * counter that moves as seam calls return; when it stands still too long, the thread is given up
 * with its job and a later run() starts another. What such a job still wants recorded is queued in
 * Shared, for the next job or take_late(). FolderWorkers keeps one worker per folder identity, so
 * different spellings of a folder share one.
 */
#include "common/folder_worker.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>

namespace corvenly::files {
namespace {

// Forwards every call to the real seam and counts those that return.
class ProgressSeam final : public FileSeam {
 public:
  ProgressSeam(FileSeam& real, std::atomic<std::uint64_t>& ticks) : real_(real), ticks_(ticks) {}

  Io<Folder> open_folder(const std::filesystem::path& absolute, bool create) override {
    return tick(real_.open_folder(absolute, create));
  }
  Io<Folder> open_folder_in(const Folder& base, std::string_view rel, bool create) override {
    return tick(real_.open_folder_in(base, rel, create));
  }
  Io<File> open_file(const Folder& folder, std::string_view name) override {
    return tick(real_.open_file(folder, name));
  }
  Io<File> create_file(const Folder& folder, std::string_view name, mode_t mode) override {
    return tick(real_.create_file(folder, name, mode));
  }
  Io<Folder> make_folder(const Folder& folder, std::string_view name, mode_t mode) override {
    return tick(real_.make_folder(folder, name, mode));
  }
  Io<std::size_t> read(const File& file, std::uint64_t offset, std::span<std::byte> into) override {
    return tick(real_.read(file, offset, into));
  }
  Io<void> write(const File& file, std::string_view bytes) override { return tick(real_.write(file, bytes)); }
  Io<void> sync(const Handle& handle) override { return tick(real_.sync(handle)); }
  Io<Status> status(const Handle& handle) override { return tick(real_.status(handle)); }
  Io<std::optional<Status>> entry(const Folder& folder, std::string_view name) override {
    return tick(real_.entry(folder, name));
  }
  Io<std::vector<Entry>> list(const Folder& folder) override { return tick(real_.list(folder)); }
  Io<void> rename(const Folder& from, std::string_view from_name, const Folder& to, std::string_view to_name,
                  RenameMode mode) override {
    return tick(real_.rename(from, from_name, to, to_name, mode));
  }
  Io<void> remove(const Folder& folder, std::string_view name) override { return tick(real_.remove(folder, name)); }
  Io<void> remove_folder(const Folder& folder, std::string_view name) override {
    return tick(real_.remove_folder(folder, name));
  }
  Io<std::uint64_t> free_bytes(const Handle& handle) override { return tick(real_.free_bytes(handle)); }
  Io<void> set_mode(const Handle& handle, mode_t mode) override { return tick(real_.set_mode(handle, mode)); }
  Io<void> set_mode_of(const Folder& folder, std::string_view name, mode_t mode) override {
    return tick(real_.set_mode_of(folder, name, mode));
  }

 private:
  template <class T>
  T tick(T&& result) {
    // The argument is the finished call's result, so a call that hangs adds nothing, while one
    // that fails counts as progress too.
    ticks_.fetch_add(1);
    return std::forward<T>(result);
  }
  FileSeam& real_;
  std::atomic<std::uint64_t>& ticks_;
};

}  // namespace

// Held by the worker and by each of its threads, so a thread given up can still report back after
// the FolderWorker is gone. The fields are guarded by mutex; changed wakes both the threads and
// run().
struct FolderWorker::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string, std::less<>> blocked;  // keys of jobs given up
  std::size_t stuck = 0;
  std::size_t threads = 0;
  std::vector<std::function<void()>> late;
};

// One job with all that its thread and the waiting run() share; either may be the last to let go
// of it. The real seam is held by reference, so it must outlive even jobs that were given up.
struct FolderWorker::Context::Task {
  Task(std::string k, Job j, FileSeam& real, Shared& s)
      : key(std::move(k)), job(std::move(j)), seam(real, ticks), shared(s) {}
  std::string key;
  Job job;
  std::atomic<std::uint64_t> ticks{0};
  ProgressSeam seam;
  Shared& shared;  // outlived: the runner holds it
  std::mutex lease;
  bool waited = true;  // under lease
  std::atomic<bool> wanted{true};
  bool done = false;  // under shared.mutex
};

struct FolderWorker::Runner {
  std::shared_ptr<Context::Task> task;  // under shared mutex
  bool retired = false;                 // given up with its job: it ends after it
  bool quit = false;
  std::thread thread;
};

FileSeam& FolderWorker::Context::seam() { return task_.seam; }

void FolderWorker::Context::progress() { task_.ticks.fetch_add(1); }

bool FolderWorker::Context::wanted() const { return task_.wanted.load(); }

// Runs the bookkeeping here while run() still waits, under the lease so that run() cannot return
// Stalled in the middle of it. Once the job is given up, the bookkeeping is queued instead. It
// must not call settle() or while_waited() itself: the lease is not recursive.
void FolderWorker::Context::settle(std::function<void()> bookkeeping) {
  {
    const std::lock_guard lease(task_.lease);
    if (task_.waited) {
      bookkeeping();
      return;
    }
  }
  const std::lock_guard lock(task_.shared.mutex);
  task_.shared.late.push_back(std::move(bookkeeping));
}

bool FolderWorker::Context::while_waited(const std::function<bool()>& check) {
  const std::lock_guard lease(task_.lease);
  return task_.waited && check();
}

// most_stuck is raised to at least 1, because with 0 the test stuck >= most_stuck_ in run() would
// hold from the start and refuse every job.
FolderWorker::FolderWorker(FileSeam& seam, std::size_t most_stuck)
    : seam_(seam), most_stuck_(std::max<std::size_t>(most_stuck, 1)), shared_(std::make_shared<Shared>()) {}

// Joins only the live thread; threads given up were detached and end on their own. quit is set
// under the mutex, so the thread cannot miss it between its test and its wait.
FolderWorker::~FolderWorker() {
  std::shared_ptr<Runner> live;
  {
    const std::lock_guard lock(shared_->mutex);
    live = std::exchange(live_, nullptr);
    if (live) live->quit = true;
  }
  shared_->changed.notify_all();
  if (live) live->thread.join();
}

void FolderWorker::loop(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Runner>& runner) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(lock, [&] { return runner->task || runner->quit; });
    // A waiting task wins over quit, so the thread leaves here only with no task in hand.
    if (!runner->task) break;
    const std::shared_ptr<Context::Task> task = runner->task;
    // What earlier jobs left to record comes first, so this one finds it.
    auto late = std::exchange(shared->late, {});
    lock.unlock();
    try {
      Context context(*task);
      // Through settle() and not called directly: if this job is given up meanwhile, the
      // bookkeeping still to come goes back to the queue.
      for (auto& bookkeeping : late) context.settle(std::move(bookkeeping));
      task->job(context);
    } catch (...) {
      // A job says what went wrong through what it owns; nothing crosses here.
    }
    task->job = nullptr;  // what it owns goes here, on the worker
    lock.lock();
    task->done = true;
    runner->task.reset();
    shared->changed.notify_all();
    // done and retired both change under this mutex, so a job is either reported Done or given up,
    // never both. The lines below undo what run() entered when giving up, which frees the key for
    // new jobs.
    if (runner->retired) {
      shared->blocked.erase(task->key);
      --shared->stuck;
      break;
    }
  }
  --shared->threads;
}

FolderWorker::Outcome FolderWorker::run(std::string_view key, Job job, Bounds bounds) {
  using Clock = std::chrono::steady_clock;
  const auto begun = Clock::now();
  const auto deadline = bounds.total ? begun + *bounds.total : Clock::time_point::max();
  {
    std::unique_lock turn(turn_mutex_);
    const auto free = [&] { return !busy_; };
    if (!bounds.total) {
      turn_free_.wait(turn, free);
    } else if (!turn_free_.wait_until(turn, deadline, free)) {
      // Waiting for the turn uses up the same total; the job has not started, so its key is not
      // blocked.
      return Outcome::Stalled;
    }
    busy_ = true;
  }
  struct Turn {
    FolderWorker& worker;
    ~Turn() {
      {
        const std::lock_guard turn(worker.turn_mutex_);
        worker.busy_ = false;
      }
      worker.turn_free_.notify_one();
    }
  } const turn{*this};
  const auto task = std::make_shared<Context::Task>(std::string(key), std::move(job), seam_, *shared_);
  std::unique_lock lock(shared_->mutex);
  // Refused without running: an earlier job with this key is still out on a thread that was given
  // up.
  if (shared_->blocked.contains(key)) return Outcome::Blocked;
  if (shared_->stuck >= most_stuck_) return Outcome::Hung;
  if (!live_) {
    live_ = std::make_shared<Runner>();
    ++shared_->threads;
    live_->thread = std::thread(loop, shared_, live_);
  }
  live_->task = task;
  shared_->changed.notify_all();

  const auto stall = std::max(bounds.stall, std::chrono::milliseconds(1));
  // Ticks do not notify, so the counter is looked at in slices. With a stall of 800 ms that is
  // every 100 ms: a tick at 130 ms is noticed at about 200 ms, and giving up then comes near 1000
  // ms. A stall under 8 ms divides to 0 and is raised to 1 ms.
  const auto slice = std::max(stall / 8, std::chrono::milliseconds(1));
  std::uint64_t seen = task->ticks.load();
  auto last_step = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    const auto wake = std::min({now + slice, deadline, last_step + stall});
    if (shared_->changed.wait_until(lock, wake, [&] { return task->done; })) return Outcome::Done;
    const auto after = Clock::now();
    if (const auto ticks = task->ticks.load(); ticks != seen) {
      seen = ticks;
      last_step = after;
    }
    if (after >= deadline || after - last_step >= stall) break;
  }
  // Given up: its thread goes on with it alone, its key blocked until it
  // returns; the next run() starts a thread of its own.
  live_->retired = true;
  // Detached so that the last Runner reference can go without a joinable std::thread, whose
  // destructor would terminate the process.
  live_->thread.detach();
  live_.reset();
  shared_->blocked.insert(task->key);
  ++shared_->stuck;
  lock.unlock();
  task->wanted.store(false);
  const std::lock_guard lease(task->lease);  // bookkeeping under way ends first
  task->waited = false;
  return Outcome::Stalled;
}

std::vector<std::function<void()>> FolderWorker::take_late() {
  const std::lock_guard lock(shared_->mutex);
  return std::exchange(shared_->late, {});
}

std::size_t FolderWorker::stuck() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->stuck;
}

std::size_t FolderWorker::threads() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->threads;
}

bool FolderWorker::idle() const {
  const std::lock_guard lock(shared_->mutex);
  // Late bookkeeping counts as well: a worker dropped with some queued would lose it.
  return shared_->stuck == 0 && shared_->late.empty();
}

namespace {

// A spelling by its components: "/a//b/./" as "/a/b". Spaces are part of
// a name; nothing is resolved.
std::string spelling_of(std::string_view path) {
  std::string out = path.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(part);
  }
  return out;
}

}  // namespace

FolderWorkers::FolderWorkers(FileSeam& seam) : seam_(seam), lookups_(seam) {}

// Opens the folder on the lookups_ worker to learn its device and inode, then picks the worker by
// them: two spellings of inode 77 on device 5 both get "folder 5:77". A folder that cannot be
// opened goes by its spelling. Null means the look was given up, or an earlier one for this
// spelling is still out.
std::shared_ptr<FolderWorker> FolderWorkers::of(std::string_view path, std::chrono::milliseconds bound) {
  const std::string spelling = spelling_of(path);
  struct Found {
    std::optional<Identity> identity;
  };
  auto found = std::make_shared<Found>();
  const auto looked = lookups_.run(
      spelling,
      [found, path = std::string(path)](FolderWorker::Context& ctx) {
        if (auto folder = ctx.seam().open_folder(path)) found->identity = folder->status().identity;
      },
      {bound, bound});
  // Too many spellings whose looks hang: this one goes by its spelling.
  if (looked != FolderWorker::Outcome::Done && looked != FolderWorker::Outcome::Hung) return nullptr;
  const std::string key = found->identity ? "folder " + std::to_string(found->identity->device) + ":" +
                                                std::to_string(found->identity->inode)
                                          : "path " + spelling;
  auto state = state_.lock_ignoring_poison();
  auto it = state->workers.find(key);
  if (it == state->workers.end()) it = state->workers.emplace(key, std::make_shared<FolderWorker>(seam_)).first;
  state->keys.insert_or_assign(spelling, key);
  return it->second;
}

// Answers from the last of() for this spelling and does not look at the disk.
std::optional<std::string> FolderWorkers::key_of(std::string_view path) const {
  auto state = state_.lock_ignoring_poison();
  const auto it = state->keys.find(spelling_of(path));
  if (it == state->keys.end()) return std::nullopt;
  return it->second;
}

void FolderWorkers::keep_only(const std::vector<std::string>& keep) {
  // Ended outside the lock: an idle worker's thread is joined.
  std::vector<std::shared_ptr<FolderWorker>> ending;
  {
    auto state = state_.lock_ignoring_poison();
    std::set<std::string, std::less<>> kept;
    for (const auto& path : keep) {
      if (const auto it = state->keys.find(spelling_of(path)); it != state->keys.end()) kept.insert(it->second);
    }
    for (auto it = state->workers.begin(); it != state->workers.end();) {
      // Held by a caller (under way, or about to be): not ended under it.
      if (kept.contains(it->first) || it->second.use_count() > 1 || !it->second->idle()) {
        ++it;
        continue;
      }
      ending.push_back(std::move(it->second));
      it = state->workers.erase(it);
    }
    for (auto it = state->keys.begin(); it != state->keys.end();) {
      it = state->workers.contains(it->second) ? std::next(it) : state->keys.erase(it);
    }
  }
}

std::size_t FolderWorkers::size() const { return state_.lock_ignoring_poison()->workers.size(); }

std::size_t FolderWorkers::stuck() const {
  auto state = state_.lock_ignoring_poison();
  std::size_t out = 0;
  // Jobs stuck in lookups_ are not in this count.
  for (const auto& [key, worker] : state->workers) out += worker->stuck();
  return out;
}

std::vector<std::function<void()>> FolderWorkers::take_late() {
  std::vector<std::shared_ptr<FolderWorker>> all;
  {
    auto state = state_.lock_ignoring_poison();
    // Copied so that state_ is not locked while the workers' own mutexes are taken; as long as the
    // copies live, keep_only() leaves these workers in place.
    for (const auto& [key, worker] : state->workers) all.push_back(worker);
  }
  std::vector<std::function<void()>> out;
  for (const auto& worker : all) {
    for (auto& f : worker->take_late()) out.push_back(std::move(f));
  }
  return out;
}

}  // namespace corvenly::files
