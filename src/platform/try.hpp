// Early return for std::expected, which has no monadic members in this
// standard library. The error types of the expression and the enclosing
// function must match.
#pragma once

#include <expected>
#include <utility>

#define CALDERIX_CONCAT_INNER(a, b) a##b
#define CALDERIX_CONCAT(a, b) CALDERIX_CONCAT_INNER(a, b)

// Binds the value of `expr` to `var`, or returns its error.
#define CALDERIX_TRY(var, expr)                                                  \
  auto CALDERIX_CONCAT(var, _try_) = (expr);                                     \
  if (!CALDERIX_CONCAT(var, _try_))                                              \
    return std::unexpected(std::move(CALDERIX_CONCAT(var, _try_).error()));     \
  auto var = std::move(*CALDERIX_CONCAT(var, _try_))

// Returns the error of `expr`, if any.
#define CALDERIX_CHECK(expr)                                                     \
  do {                                                                           \
    auto calderix_check_ = (expr);                                               \
    if (!calderix_check_) return std::unexpected(std::move(calderix_check_.error())); \
  } while (false)

// Assigns the value of `expr` to the existing `target`, or returns its error.
#define CALDERIX_ASSIGN(target, expr)                                            \
  do {                                                                           \
    auto calderix_assign_ = (expr);                                              \
    if (!calderix_assign_) return std::unexpected(std::move(calderix_assign_.error())); \
    (target) = std::move(*calderix_assign_);                                     \
  } while (false)

// The same three for coroutines, which leave through co_return. `expr` may
// be a co_await: its result is bound to a named local before it is tested,
// which is the form GCC 12 handles soundly (see docs/style.md).
#define CALDERIX_CO_TRY(var, expr)                                               \
  auto CALDERIX_CONCAT(var, _try_) = (expr);                                     \
  if (!CALDERIX_CONCAT(var, _try_))                                              \
    co_return std::unexpected(std::move(CALDERIX_CONCAT(var, _try_).error()));  \
  auto var = std::move(*CALDERIX_CONCAT(var, _try_))

#define CALDERIX_CO_CHECK(expr)                                                  \
  do {                                                                           \
    auto calderix_check_ = (expr);                                               \
    if (!calderix_check_) co_return std::unexpected(std::move(calderix_check_.error())); \
  } while (false)

#define CALDERIX_CO_ASSIGN(target, expr)                                         \
  do {                                                                           \
    auto calderix_assign_ = (expr);                                              \
    if (!calderix_assign_) co_return std::unexpected(std::move(calderix_assign_.error())); \
    (target) = std::move(*calderix_assign_);                                     \
  } while (false)
