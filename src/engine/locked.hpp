#pragma once
// Runs one piece of work under a Poisonable lock: a poisoned lock is released
// at once and its text is the result; otherwise the work's own Result.
#include <type_traits>
#include <utility>

#include "common/poisonable.hpp"
#include "common/result.hpp"

namespace corvenly::engine {

template <class T, class F>
auto with_lock(Poisonable<T>& lock, F&& work) -> std::invoke_result_t<F, T&> {
  auto guard = lock.lock();
  if (!guard) return fail(std::move(guard).error());
  return std::forward<F>(work)(**guard);
}

}  // namespace corvenly::engine
