#pragma once
// The one lock type. A guard destroyed while an exception unwinds marks the
// lock poisoned for the rest of the process; every later `lock()` fails with
// kPoisonedLock. `lock_ignoring_poison()` serves the few callers that carry
// on regardless. Not recursive.
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "common/result.hpp"

namespace corvenly {

inline constexpr std::string_view kPoisonedLock =
    "poisoned lock: another task failed inside";

template <class T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          exceptions_at_entry_(other.exceptions_at_entry_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true);
      }
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Marks the lock poisoned, as a failure inside the critical section does.
    void poison() const { owner_->poisoned_.store(true); }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), exceptions_at_entry_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    int exceptions_at_entry_;
  };

  Poisonable() = default;
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Blocks until the lock is free; fails with kPoisonedLock when poisoned.
  Result<Guard> lock() {
    mutex_.lock();
    Guard guard(this);
    if (poisoned_.load()) return fail(std::string(kPoisonedLock));
    return guard;
  }

  // Blocks until the lock is free and hands it out even when poisoned.
  Guard lock_ignoring_poison() {
    mutex_.lock();
    return Guard(this);
  }

  // The lock if it is free now and not poisoned; none otherwise.
  std::optional<Guard> try_lock() {
    if (!mutex_.try_lock()) return std::nullopt;
    Guard guard(this);
    if (poisoned_.load()) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

// A lock that guards work rather than data.
struct Unit {};
using WorkLock = Poisonable<Unit>;

}  // namespace corvenly
