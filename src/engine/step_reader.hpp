#pragma once
// Searches beside a long step of the changes-feed apply. The apply holds
// the store lock for each step, and a step that writes or removes a very
// large item holds it for seconds. A search that finds a step under way
// waits for it a little (kWaitForStep); when the step goes on, it is
// answered on a second connection to the store's file that reads only what
// is committed: opened during that step and closed before the step lets the
// store go, so it never outlives the store's file (a set-aside, a close).
// A store that can have no second connection (in memory, or holding its
// file alone) is waited for as before, after the step under way only.
//
// The apply, around each step: announce() before it lets the calls waiting
// for the store through, begin() under the store lock just before the
// step, end() under it just after (waits for a search on the reader, then
// closes it), finish() once the lock is released, whatever came of it. A
// search asks road() while it counts itself as waiting for the store, and
// stays counted on Road::Store (so a step announced meanwhile lets it
// through first); Road::Reader comes with the lock under which read() runs
// on the reader.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "db/local_database.hpp"

namespace corvenly::engine {

class StepReader {
 public:
  static constexpr std::chrono::milliseconds kWaitForStep{100};

  enum class Road {
    Store,   // no step under way (or one with no reader): the store lock
    Again,   // uncounted; ask again: the step under way ended
    Reader,  // a step went on past kWaitForStep: read() on the reader
  };

  void announce();
  void begin(const db::LocalDatabase& store);
  void end();
  void finish();

  // `uncount` is called once the search no longer needs counting (every
  // road but Store), before any wait.
  template <class Uncount>
  Road road(std::unique_lock<std::mutex>& lock, Uncount&& uncount) {
    lock = std::unique_lock(mutex_);
    // An announced step waits for the calls counted; a step whose store has
    // no second connection is waited for.
    if (state_ != State::Stepping || !beside_) {
      lock.unlock();
      return Road::Store;
    }
    uncount();
    if (changed_.wait_for(lock, kWaitForStep, [this] { return state_ != State::Stepping; })) {
      lock.unlock();
      return Road::Again;
    }
    return Road::Reader;
  }

  // Under road()'s lock on Road::Reader: the reader, opened when needed;
  // none when it cannot be (a store in memory, one that holds its file
  // alone, a failed open).
  db::LocalDatabase* reader(const std::unique_lock<std::mutex>& lock);

 private:
  enum class State { Idle, Starting, Stepping };
  std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Idle;
  const db::LocalDatabase* store_ = nullptr;  // while Stepping
  bool beside_ = false;                       // it can have a second connection
  std::optional<db::LocalDatabase> reader_;
  bool reader_failed_ = false;  // this step's open failed: not tried again
};

}  // namespace corvenly::engine
