#pragma once
// Errors as values: every fallible operation returns its value or the
// system's own error text. Exceptions never cross a module boundary.
#include <expected>
#include <string>
#include <utility>

namespace corvenly {

template <class T>
using Result = std::expected<T, std::string>;

// Result<void>'s success value, for `return ok();`.
inline Result<void> ok() { return {}; }

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace corvenly

// Propagates an error from an expression yielding Result<T>; evaluates to
// the value otherwise. GCC/Clang statement expression.
#define CORVENLY_TRY(expr)                                        \
  __extension__({                                                 \
    auto corvenly_try_result_ = (expr);                           \
    if (!corvenly_try_result_) {                                  \
      return ::corvenly::fail(std::move(corvenly_try_result_).error()); \
    }                                                             \
    std::move(corvenly_try_result_).value();                      \
  })

// Same for Result<void>.
#define CORVENLY_TRY_VOID(expr)                                   \
  do {                                                            \
    auto corvenly_try_result_ = (expr);                           \
    if (!corvenly_try_result_) {                                  \
      return ::corvenly::fail(std::move(corvenly_try_result_).error()); \
    }                                                             \
  } while (0)
