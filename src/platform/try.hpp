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
