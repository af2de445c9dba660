// Reading the error of a result that a test expects to have failed.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <stdexcept>
#include <utility>

namespace calderix::testing {

// The error of `result`, which must have failed. A result that holds a value
// has no error to read: the test fails at the caller's line and ends there,
// as after a failed ASSERT, instead of reading a value as an error (which
// crashes the test binary and hides every later result).
template <class T, class E>
E error_of(const std::expected<T, E>& result, std::source_location where = std::source_location::current()) {
  if (!result) return result.error();
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "expected an error, but the call succeeded";
  throw std::runtime_error("the test cannot go on without the error");
}

template <class T, class E>
E error_of(std::expected<T, E>&& result, std::source_location where = std::source_location::current()) {
  if (!result) return std::move(result).error();
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "expected an error, but the call succeeded";
  throw std::runtime_error("the test cannot go on without the error");
}

}  // namespace calderix::testing
